// Every path of the product's data folder and of its application bundle, and
// every file name in them: the registry "componments.json", the lock
// "installer.lock", the swap journal "installer-journal.json", the extra
// application information "app-extra-info.json" and the cache folder
// "installer-cache". Whatever reads or writes one of them takes its path
// from here.
//
// Errors: AppPaths::for_name with the name check of install/path_safety.h;
// Layout::data_dir_of and for_product with "Could not find app data
// directory" (ErrorKind::disk); create() with the folder's disk error.
// Thread: values; the functions read the environment and the disk only
// (create() makes folders).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/app_info.h"

namespace larkwell::install {

inline constexpr std::string_view REGISTRY_FILE_NAME = "componments.json";
inline constexpr std::string_view INSTALL_LOCK_FILE = "installer.lock";
inline constexpr std::string_view JOURNAL_FILE = "installer-journal.json";
inline constexpr std::string_view EXTRA_INFO_FILE_NAME = "app-extra-info.json";
inline constexpr std::string_view CACHE_DIR_NAME = "installer-cache";

// Where the application goes: the user's applications folder (the home
// folder as text, bytes that are not UTF-8 replaced, then "/Applications/";
// "/Applications/" without a home), the bundle the installer unpacks and
// opens there, and the old copy in the system applications folder.
struct AppPaths {
    std::string user_apps_dir;
    std::filesystem::path installed_app;  // user_apps_dir + <name>.app
    std::filesystem::path old_copy;       // <system applications>/<name>.app

    // Error: the name check of install/path_safety.h ("Invalid application
    // name: {}"): the name becomes one file name in both folders.
    static Result<AppPaths> for_name(std::string_view name);
};

// The installer's folders and files for one product.
struct Layout {
    std::filesystem::path data_dir;         // <app data>/<name>
    std::filesystem::path components_dir;   // data_dir/<appId>
    std::filesystem::path cache_dir;        // data_dir/CACHE_DIR_NAME
    std::filesystem::path registry_file;    // data_dir/REGISTRY_FILE_NAME
    std::filesystem::path lock_file;        // data_dir/INSTALL_LOCK_FILE
    std::filesystem::path extra_info_file;  // data_dir/EXTRA_INFO_FILE_NAME
    std::filesystem::path journal_file;     // data_dir/JOURNAL_FILE (swap/journal.h)
    AppPaths app;

    // The folders under `data_dir`; `app` is left empty.
    static Layout under(const std::filesystem::path& data_dir, std::string_view app_id);
    // The layout of the product in the user's application-data folder.
    static Result<Layout> for_product(const AppInfo& info);
    // The product's data folder, <app data>/<name>, alone (all that the extra
    // application information needs). Error: "Could not find app data
    // directory" (ErrorKind::disk).
    static Result<std::filesystem::path> data_dir_of(std::string_view name);
    // Creates the data, components and cache folders (and their parents);
    // a link or a file where the components folder belongs is replaced by a
    // folder (install/cache_folders.h), its target untouched.
    Result<> create() const;
};

}  // namespace larkwell::install
