#include "install/app_install.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "install/path_safety.h"
#include "install/run_context.h"
#include "system/platform.h"
#include "system/seven_zip.h"

namespace larkwell::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FAILED = "Failed to run installer";

// Removes the old copy; when that is refused, asks for administrator rights.
Result<> remove_old_copy(const fs::path& old_copy) {
    std::error_code ec;
    if (!fs::exists(old_copy, ec)) return {};
    fs::remove_all(old_copy, ec);
    if (!ec) return {};
    // The path is one quoted word of the administrator's command line, so a
    // name holding quotes, backslashes or `$` cannot change what is run.
    auto removed = sys::execute_command_with_gui_sudo("rm", {"-rf", sys::applescript_quoted(old_copy.string())});
    if (!removed) return std::unexpected(removed.error());
    return {};
}

}  // namespace

Result<> install_application(const std::vector<LocalComponent>& records, std::string_view name) {
    auto installer = std::ranges::find_if(records, [](const LocalComponent& r) { return r.role == "installer"; });
    if (installer == records.end() || !installer->path) return fail(std::string(FAILED));
    if (auto ok = check_app_name(name); !ok) return ok;

    const AppPaths paths = AppPaths::for_name(name);
    if (auto removed = remove_old_copy(paths.old_copy); !removed) return removed;

    auto seven_zip = sys::SevenZip::locate();
    if (!seven_zip) {
        // Reporting success here would leave the user with nothing installed.
        log::error(log::MAIN, "{}", FAILED);
        return std::unexpected(seven_zip.error());
    }

    const std::string& destination = paths.user_apps_dir;
    log::info(log::MAIN, "run installer: {}",
              log::quoted_list(sys::seven_zip_arguments(*installer->path, destination)));
    // The runner logs the exit status, and on failure 7z's output and error
    // output; a non-zero exit and an end by a signal both fail the step (a
    // killed 7z leaves a partial application behind), and the archive stays.
    if (auto extracted = seven_zip->extract(*installer->path, destination, log::MAIN); !extracted) {
        log::error(log::MAIN, "{}", FAILED);
        return extracted;
    }

    log::info(log::MAIN, "installer completed");
    std::error_code ec;
    if (fs::remove(*installer->path, ec)) log::debug(log::MAIN, "Removed installer file");
    return {};
}

}  // namespace larkwell::install
