/*
 * Turns fetched component archives into staged entries for a Replacement and describes the
 * installed set. stage_component unpacks one archive into a folder named after its role through
 * unpack_checked, then decides which path the staged entry takes and which other forms are to be
 * deleted. stage_components does this one record after another, while add_staged_components takes
 * results that were unpacked elsewhere. Both feed the Replacement in record order and emit
 * Installing progress before each record. components_json_text and write_components_json then
 * record where each role ended up, using installed_location's node_modules fallback.
 */
#include "install/components.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/log.h"
#include "install/unpack.h"
#include "system/extract.h"

namespace larkwell::install {

namespace fs = std::filesystem;

// Only declared sizes are summed; nothing is measured on disk.
std::uint64_t calc_totol_download_size(const feed::Release& release) {
    std::uint64_t total = release.app.size;
    for (const auto& component : release.components) total += component.archive.size;
    return total;
}

std::vector<std::string> accepted_entries(const std::string& role) {
    // node_modules may arrive as a folder, as an .asar, or under the temporary name that
    // stage_component maps to node_modules.asar; every other role has exactly one accepted entry
    // name, the role itself.
    if (role == "node_modules") return {"node_modules", "node_modules.asar_tmp", "node_modules.asar"};
    return {role};
}

namespace {

// Scaled to at most 90, since done only sums sizes of earlier records; e.g. 30 of 120 bytes gives
// 22.5. With a total of 0 the division yields NaN, which the payload writes as null.
void emit_installing(EventSink& sink, const std::string& role, std::uint64_t done, std::uint64_t total) {
    sink.emit_state({.state = InstallState::Installing,
                     .role = role,
                     .progress = static_cast<double>(done) / static_cast<double>(total) * 90.0,
                     .total_bytes = total});
}

std::uint64_t total_size(const std::vector<LocalComponent>& records) {
    std::uint64_t total = 0;
    for (const auto& record : records) total += record.size;
    return total;
}

}  // namespace

Result<StagedComponent> stage_component(const LocalComponent& record, const fs::path& directory) {
    // Fails before touching the directory when no archive was obtained.
    if (record.path.empty()) return fail(fmt::format("component {} has no archive", log::quoted(record.role)));

    const fs::path target = directory / record.role;
    // Only logs: this function deletes nothing itself.
    if (exists_no_follow(target)) log::debug(log::MAIN, "removing old component dir: {}", record.role);

    log::info(log::MAIN, "Extracting file: {} to {}", record.path, log::quoted(directory.string()));
    // The extractor lambda runs the extraction with progress reporting; the unpacked entry must
    // carry one of the names from accepted_entries.
    auto staged = unpack_checked(
        record.path, target, accepted_entries(record.role),
        [](const std::string& archive, const std::string& into) { return sys::extract_with_progress(archive, into); });
    if (!staged) {
        log::info(log::MAIN, "Failed to extract file: {}", record.path);
        return std::unexpected(staged.error());
    }
    log::debug(log::MAIN, "Extracted file");

    // The old entry goes whole: a folder is never merged with the new one.
    // For node_modules the folder and the .asar are two forms of one
    // component; the new form replaces both.
    StagedComponent component{.staged = std::move(*staged), .destination = target, .also_remove = {}};
    // E.g. an archive holding node_modules.asar_tmp gets destination directory/node_modules.asar
    // and also removes directory/node_modules, while one holding the node_modules folder keeps
    // directory/node_modules and removes directory/node_modules.asar.
    if (record.role == "node_modules") {
        const fs::path asar = directory / "node_modules.asar";
        if (component.staged.entry.filename() == "node_modules") {
            component.also_remove.push_back(asar);
        } else {
            if (component.staged.entry.filename() == "node_modules.asar_tmp")
                log::debug(log::MAIN, "rename node_modules.asar_tmp to node_modules.asar");
            component.destination = asar;
            component.also_remove.push_back(target);
        }
    }
    return component;
}

Result<> stage_components(const std::vector<LocalComponent>& records, const fs::path& directory, EventSink& sink,
                          Replacement& replacement) {
    const std::uint64_t total = total_size(records);
    std::uint64_t done = 0;
    for (const auto& record : records) {
        // Emitted before staging, so the first event shows 0 and none reaches 90.
        emit_installing(sink, record.role, done, total);
        auto staged = stage_component(record, directory);
        // Stops at the first failure; components already added stay in the Replacement.
        if (!staged) return std::unexpected(staged.error());
        done += record.size;
        replacement.add(std::move(staged->staged), std::move(staged->destination), std::move(staged->also_remove));
    }
    return {};
}

// staged[i] must belong to records[i]: results are matched by index, never by role.
Result<> add_staged_components(const std::vector<LocalComponent>& records, std::vector<Result<StagedComponent>> staged,
                               EventSink& sink, Replacement& replacement) {
    const std::uint64_t total = total_size(records);
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        emit_installing(sink, records[i].role, done, total);
        // A results vector shorter than records fails at the first record that has no result.
        if (i >= staged.size()) return fail(fmt::format("component {} was not unpacked", log::quoted(records[i].role)));
        if (!staged[i]) return std::unexpected(staged[i].error());
        done += records[i].size;
        replacement.add(std::move(staged[i]->staged), std::move(staged[i]->destination),
                        std::move(staged[i]->also_remove));
    }
    return {};
}

void remove_archives(const std::vector<LocalComponent>& records) {
    for (const auto& record : records) {
        std::error_code ec;
        // Failed deletions are ignored, and an archive that cannot be removed stays where it is.
        if (!record.path.empty() && fs::remove(record.path, ec)) log::debug(log::MAIN, "Removed zip file");
    }
}

fs::path installed_location(const fs::path& directory, const std::string& role) {
    fs::path location = directory / role;
    // The fallback applies only when nothing exists at directory/node_modules, so after the .asar
    // form is installed the registry points at the .asar.
    if (role == "node_modules" && !exists_no_follow(location)) return directory / "node_modules.asar";
    return location;
}

std::string components_json_text(const fs::path& directory, const std::vector<LocalComponent>& records) {
    // ordered_json keeps insertion order, so roles appear in record order and each entry's keys in
    // the order set below.
    nlohmann::ordered_json registry = nlohmann::ordered_json::object();
    for (const auto& record : records) {
        nlohmann::ordered_json entry;
        entry["role"] = record.role;
        entry["version"] = record.version;
        entry["size"] = record.size;
        entry["md5"] = record.md5.text;
        entry["path"] = installed_location(directory, record.role).string();
        // A duplicate role overwrites the earlier member's value but keeps that member's original
        // position.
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
