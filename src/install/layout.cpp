/*
 * Turns a product's name and identifier into every path the installer uses. for_name builds the
 * application bundle paths, under joins the fixed names onto a data folder, for_product chains the
 * data-folder lookup, under and for_name, and create makes the folders on disk.
 */
#include "install/layout.h"

#include "core/utf8.h"
#include "install/cache_folders.h"
#include "install/path_safety.h"
#include "system/platform.h"

namespace larkwell::install {

namespace fs = std::filesystem;

// The name is checked first because it becomes one file name: "Olvenna" gives
// <home>/Applications/Olvenna.app and Olvenna.app in the system applications folder.
Result<AppPaths> AppPaths::for_name(std::string_view name) {
    if (auto ok = check_app_name(name); !ok) return std::unexpected(ok.error());
    const std::string apps = replace_invalid_utf8(sys::get_home_path().string()) + "/Applications/";
    const std::string bundle = std::string(name) + ".app";
    return AppPaths{.user_apps_dir = apps,
                    .installed_app = fs::path(apps + bundle),
                    .old_copy = sys::system_applications_dir() / bundle};
}

// Only joins paths; nothing is checked or read here.
Layout Layout::under(const fs::path& data_dir, std::string_view app_id) {
    return Layout{.data_dir = data_dir,
                  .components_dir = data_dir / app_id,
                  .cache_dir = data_dir / CACHE_DIR_NAME,
                  .registry_file = data_dir / REGISTRY_FILE_NAME,
                  .lock_file = data_dir / INSTALL_LOCK_FILE,
                  .extra_info_file = data_dir / EXTRA_INFO_FILE_NAME,
                  .journal_file = data_dir / JOURNAL_FILE,
                  .app = {}};
}

Result<fs::path> Layout::data_dir_of(std::string_view name) {
    auto data_dir = sys::get_appdata_dir(name);
    // The platform's message is kept and its kind becomes ErrorKind::disk.
    if (!data_dir) return fail(ErrorKind::disk, data_dir.error().message);
    return *data_dir;
}

Result<Layout> Layout::for_product(const AppInfo& info) {
    auto data_dir = data_dir_of(info.name);
    if (!data_dir) return std::unexpected(data_dir.error());
    Layout layout = under(*data_dir, info.appId);
    auto app = AppPaths::for_name(info.name);
    if (!app) return std::unexpected(app.error());
    layout.app = std::move(*app);
    return layout;
}

Result<> Layout::create() const {
    // Stops at the first folder that cannot be made; the components folder comes last.
    for (const fs::path& dir : {data_dir, cache_dir}) {
        auto made = sys::make_dir_exist(dir);
        if (!made) return fail(ErrorKind::disk, made.error().message);
    }
    // Components are moved and deleted in there: never through a link.
    return prepare_own_folder(components_dir, "the components folder");
}

}  // namespace larkwell::install
