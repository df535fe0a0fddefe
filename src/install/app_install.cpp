#include "install/app_install.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "install/path_safety.h"
#include "system/extract.h"
#include "system/platform.h"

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

    if (auto removed = remove_old_copy(sys::system_applications_dir() / (std::string(name) + ".app")); !removed)
        return removed;

    auto program = sys::locate_auxiliary_program("7z");
    if (!program) {
        // Reporting success here would leave the user with nothing installed.
        log::error(log::MAIN, "{}", FAILED);
        return fail("failed to create `7z` binary command");
    }

    const std::string destination = sys::utf8_lossy(sys::get_home_path().string()) + "/Applications/";
    const std::vector<std::string> arguments = {"x", "-y", *installer->path, "-o" + destination};
    log::info(log::MAIN, "run installer: {}", log::quoted_list(arguments));

    auto output = sys::run_process(*program, arguments);
    if (!output) {
        log::info(log::MAIN, "{}", output.error().message);
        log::error(log::MAIN, "{}", FAILED);
        return fail("exec 7z error");
    }
    const std::string status = sys::format_exit_status(output->exit_code);
    log::info(log::MAIN, "command exit status {}", status);
    if (output->exit_code && *output->exit_code != 0) {
        log::info(log::MAIN, "7z output: {}", output->out);
        log::error(log::MAIN, "{}", FAILED);
        return fail("exec 7z error, error code " + status);
    }

    log::info(log::MAIN, "installer completed");
    std::error_code ec;
    if (fs::remove(*installer->path, ec)) log::debug(log::MAIN, "Removed installer file");
    return {};
}

}  // namespace larkwell::install
