#include "install/components.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/log.h"
#include "system/extract.h"

namespace larkwell::install {

namespace fs = std::filesystem;

namespace {

Error io_error(const std::error_code& ec, const fs::path& path) {
    return Error(ErrorKind::disk, fmt::format("{}: {}", ec.message(), path.string()));
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::uint64_t calc_totol_download_size(const feed::Release& release) {
    std::uint64_t total = release.app.size;
    for (const auto& component : release.components) total += component.size;
    return total;
}

Result<> install_components(const std::vector<LocalComponent>& records, const fs::path& directory,
                            EventSink& sink) {
    if (records.empty()) return {};
    std::uint64_t total = 0;
    for (const auto& record : records) total += record.size;
    std::uint64_t done = 0;

    for (const auto& record : records) {
        sink.emit_state({.state = InstallState::Installing,
                         .role = record.role,
                         .progress = static_cast<double>(done) / static_cast<double>(total) * 90.0,
                         .total_bytes = total});
        if (!record.path) return fail(fmt::format("component {} has no archive", log::quoted(record.role)));

        const fs::path target = directory / record.role;
        if (exists_no_follow(target)) {
            log::debug(log::MAIN, "removing old component dir: {}", record.role);
            std::error_code ec;
            fs::remove_all(target, ec);
            if (ec) return fail(io_error(ec, target));
        }

        log::info(log::MAIN, "Extracting file: {} to {}", *record.path, log::quoted(directory.string()));
        if (auto extracted = sys::extract_with_progress(*record.path, directory.string()); !extracted) {
            log::info(log::MAIN, "Failed to extract file: {}", *record.path);
            return std::unexpected(extracted.error());
        }
        done += record.size;
        log::debug(log::MAIN, "Extracted file");

        std::error_code remove_error;
        if (fs::remove(*record.path, remove_error)) log::debug(log::MAIN, "Removed zip file");

        if (record.role == "node_modules") {
            const fs::path temporary = directory / "node_modules.asar_tmp";
            if (exists_no_follow(temporary)) {
                log::debug(log::MAIN, "rename node_modules.asar_tmp to node_modules.asar");
                std::error_code ec;
                fs::rename(temporary, directory / "node_modules.asar", ec);
                if (ec) return fail(io_error(ec, temporary));
            }
        }
    }
    return {};
}

fs::path installed_location(const fs::path& directory, const std::string& role) {
    fs::path location = directory / role;
    if (role == "node_modules" && !exists_no_follow(location)) return directory / "node_modules.asar";
    return location;
}

std::string components_json_text(const fs::path& directory, const std::vector<LocalComponent>& records) {
    nlohmann::ordered_json registry = nlohmann::ordered_json::object();
    for (const auto& record : records) {
        nlohmann::ordered_json entry;
        entry["role"] = record.role;
        entry["version"] = record.version;
        entry["size"] = record.size;
        entry["md5"] = record.md5;
        entry["path"] = installed_location(directory, record.role).string();
        registry[record.role] = std::move(entry);
    }
    // Invalid UTF-8 from the feed is replaced rather than thrown on.
    return registry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<> write_components_json(const fs::path& file, const fs::path& directory,
                               const std::vector<LocalComponent>& records) {
    // Atomic: the installed application reads this file and must never find it
    // half written, and a failed write keeps the previous registry.
    return write_file_atomic(file, components_json_text(directory, records), 0666);
}

}  // namespace larkwell::install
