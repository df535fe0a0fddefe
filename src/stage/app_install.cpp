#include "stage/app_install.h"

#include <filesystem>
#include <string>

#include "core/disk_error.h"
#include "core/log.h"
#include "system/extract.h"
#include "system/platform.h"
#include "system/seven_zip.h"

namespace larkwell::stage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FAILED = "Failed to run installer";

// A folder, not a link to one.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

Result<swap::StagedEntry> stage_application(const std::string& archive, const fs::path& bundle) {
    if (archive.empty()) return fail(std::string(FAILED));

    auto seven_zip = sys::SevenZip::locate();
    if (!seven_zip) {
        // Reporting success here would leave the user with nothing installed.
        log::error(log::MAIN, "{}", FAILED);
        return std::unexpected(seven_zip.error());
    }
    // The staging folder lies in the user's applications folder, so moving the
    // bundle into place is a rename.
    std::error_code ec;
    fs::create_directories(bundle.parent_path(), ec);
    if (ec) return std::unexpected(disk_error(ec, bundle.parent_path()));

    const std::string name = bundle.filename().string();
    auto staged = unpack_checked(archive, bundle, {name}, [&](const std::string& file, const std::string& into) {
        log::info(log::MAIN, "run installer: {}", log::quoted_list(sys::seven_zip_arguments(file, into)));
        // The runner logs the exit status, and on failure 7z's output and
        // error output; a non-zero exit and an end by a signal both fail.
        return sys::extract_with_progress(*seven_zip, file, into, log::MAIN);
    });
    if (!staged) {
        log::error(log::MAIN, "{}", FAILED);
        return std::unexpected(staged.error());
    }
    // A bundle is a folder with its Contents: a plain file of that name (even
    // one with the right digest) would replace a working bundle with nothing
    // that opens.
    if (!is_real_folder(staged->entry) || !is_real_folder(staged->entry / "Contents")) {
        log::error(log::MAIN, "{}", FAILED);
        return fail(ErrorKind::extraction,
                    fmt::format("The archive {} does not contain {}", fs::path(archive).filename().string(), name));
    }
    log::info(log::MAIN, "installer completed");
    return std::move(*staged);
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

}  // namespace larkwell::stage
