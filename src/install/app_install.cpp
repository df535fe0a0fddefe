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

}  // namespace

Result<StagedApplication> stage_application(const std::vector<LocalComponent>& records, std::string_view name) {
    auto installer = std::ranges::find_if(records, [](const LocalComponent& r) { return r.role == "installer"; });
    if (installer == records.end() || !installer->path) return fail(std::string(FAILED));
    if (auto ok = check_app_name(name); !ok) return std::unexpected(ok.error());

    const AppPaths paths = AppPaths::for_name(name);
    auto seven_zip = sys::SevenZip::locate();
    if (!seven_zip) {
        // Reporting success here would leave the user with nothing installed.
        log::error(log::MAIN, "{}", FAILED);
        return std::unexpected(seven_zip.error());
    }
    // The staging folder lies in the user's applications folder, so moving the
    // bundle into place is a rename.
    std::error_code ec;
    fs::create_directories(paths.user_apps_dir, ec);
    if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), paths.user_apps_dir));

    const std::string bundle = std::string(name) + ".app";
    auto staged = unpack_checked(
        *installer->path, paths.installed_app, {bundle}, [&](const std::string& archive, const std::string& into) {
            log::info(log::MAIN, "run installer: {}", log::quoted_list(sys::seven_zip_arguments(archive, into)));
            // The runner logs the exit status, and on failure 7z's output and
            // error output; a non-zero exit and an end by a signal both fail.
            return seven_zip->extract(archive, into, log::MAIN);
        });
    if (!staged) {
        log::error(log::MAIN, "{}", FAILED);
        return std::unexpected(staged.error());
    }
    log::info(log::MAIN, "installer completed");
    return StagedApplication{.bundle = std::move(*staged), .paths = paths, .archive = *installer->path};
}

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

void remove_application_archive(const std::string& archive) {
    std::error_code ec;
    if (fs::remove(archive, ec)) log::debug(log::MAIN, "Removed installer file");
}

Result<> install_application(const std::vector<LocalComponent>& records, std::string_view name) {
    auto staged = stage_application(records, name);
    if (!staged) return std::unexpected(staged.error());
    if (auto removed = remove_old_copy(staged->paths.old_copy); !removed) return removed;
    Replacement replacement;
    const fs::path destination = staged->paths.installed_app;
    const std::string archive = staged->archive;
    replacement.add(std::move(staged->bundle), destination);
    if (auto committed = replacement.commit(); !committed) return committed;
    replacement.finish();
    remove_application_archive(archive);
    return {};
}

}  // namespace larkwell::install
