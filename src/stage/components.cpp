#include "stage/components.h"

#include <algorithm>
#include <system_error>

#include "core/ascii.h"
#include "core/disk_error.h"
#include "core/durable.h"
#include "core/log.h"
#include "core/path_entry.h"
#include "stage/unpack.h"
#include "system/extract.h"

namespace larkwell::stage {

namespace fs = std::filesystem;

std::vector<std::string> accepted_entries(const std::string& role) {
    if (role == "node_modules") return {"node_modules", "node_modules.asar_tmp", "node_modules.asar"};
    return {role};
}

namespace {

void emit_installing(events::EventSink& sink, const std::string& role, std::uint64_t done, std::uint64_t total) {
    sink.emit_state({.state = events::InstallState::Installing,
                     .role = role,
                     .progress = static_cast<double>(done) / static_cast<double>(total) * 90.0,
                     .total_bytes = total});
}

std::uint64_t total_size(const std::vector<LocalComponent>& records) {
    std::uint64_t total = 0;
    for (const auto& record : records) total += record.size;
    return total;
}

// Of records of the same role only the last is installed (a later record
// replaces an earlier one, as in the registry).
std::vector<bool> last_of_each_role(const std::vector<LocalComponent>& records) {
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < records.size(); ++i) last[records[i].role] = i;
    std::vector<bool> kept(records.size(), false);
    for (const auto& [role, index] : last) kept[index] = true;
    return kept;
}

// Adds one staged component to `replacement`, after checking that none of
// its entries takes a name (ASCII case folded, as macOS's default file system
// compares) that another component's entry takes: `claimed` maps each name
// taken so far to its role.
Result<> add_component(const std::string& role, StagedComponent component, std::map<std::string, std::string>& claimed,
                       swap::Replacement& replacement, std::map<std::string, fs::path>* places) {
    std::vector<fs::path> names{component.destination};
    for (const auto& [from, to] : component.others) names.push_back(to);
    for (const auto& to : names) {
        auto [at, fresh] = claimed.emplace(to_ascii_lower(to.filename().string()), role);
        if (!fresh) {
            return fail(ErrorKind::extraction,
                        fmt::format("The archives of {} and {} both hold {}", log::quoted(at->second),
                                    log::quoted(role), log::quoted(to.filename().string())));
        }
    }
    if (places) (*places)[role] = component.destination;
    const fs::path entry = component.staged.entry;
    replacement.keep(std::move(component.staged.staging));
    replacement.add_entry(entry, std::move(component.destination), std::move(component.also_remove));
    for (auto& [from, to] : component.others) replacement.add_entry(std::move(from), std::move(to));
    return {};
}

}  // namespace

Result<StagedComponent> stage_component(const LocalComponent& record, const fs::path& directory) {
    if (record.path.empty()) return fail(fmt::format("component {} has no archive", log::quoted(record.role)));

    const fs::path target = directory / record.role;
    if (exists_no_follow(target)) log::debug(log::MAIN, "removing old component dir: {}", record.role);

    log::info(log::MAIN, "Extracting file: {} to {}", record.path, log::quoted(directory.string()));
    auto staged = unpack_checked(
        record.path, target, accepted_entries(record.role),
        [](const std::string& archive, const std::string& into) { return sys::extract_with_progress(archive, into); });
    if (!staged) {
        log::info(log::MAIN, "Failed to extract file: {}", record.path);
        return std::unexpected(staged.error());
    }
    log::debug(log::MAIN, "Extracted file");
    // Unpacked while the application still downloads: its bytes go to the
    // disk now, so the sync of the staged trees before the swap does not
    // wait for them.
    start_tree_write_out(staged->staging.path());

    // The old entry goes whole: a folder is never merged with the new one.
    // For node_modules the folder and the .asar are two forms of one
    // component; the new form replaces both.
    StagedComponent component{.staged = std::move(*staged), .destination = target, .also_remove = {}, .others = {}};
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
    // The archive is installed whole: its other top-level entries (the
    // companion node_modules.asar.unpacked/ of an asar, for one) go in beside
    // the role's entry, each replacing an entry of its name.
    const fs::path staging = component.staged.staging.path();
    std::error_code ec;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
        if (it->path() != component.staged.entry) others.push_back(it->path());
    if (ec) return std::unexpected(disk_error(ec, staging));
    std::sort(others.begin(), others.end());
    for (const auto& other : others) component.others.emplace_back(other, directory / other.filename());
    return component;
}

Result<> add_staged_components(const std::vector<LocalComponent>& records,
                               std::vector<std::optional<Result<StagedComponent>>> staged, events::EventSink& sink,
                               swap::Replacement& replacement, std::map<std::string, fs::path>* places) {
    const std::uint64_t total = total_size(records);
    const std::vector<bool> kept = last_of_each_role(records);
    std::map<std::string, std::string> claimed;
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        emit_installing(sink, records[i].role, done, total);
        done += records[i].size;
        if (!kept[i]) {
            log::debug(log::MAIN, "a later record of {} replaces this one", log::quoted(records[i].role));
            continue;
        }
        if (i >= staged.size() || !staged[i])
            return fail(fmt::format("component {} was not unpacked", log::quoted(records[i].role)));
        if (!*staged[i]) return std::unexpected(staged[i]->error());
        if (auto added = add_component(records[i].role, std::move(**staged[i]), claimed, replacement, places); !added)
            return added;
    }
    return {};
}

fs::path installed_location(const fs::path& directory, const std::string& role) {
    fs::path location = directory / role;
    if (role == "node_modules" && !exists_no_follow(location)) return directory / "node_modules.asar";
    return location;
}

}  // namespace larkwell::stage
