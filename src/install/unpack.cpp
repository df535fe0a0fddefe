#include "install/unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/read_file.h"
#include "core/sibling_name.h"
#include "install/journal.h"

namespace larkwell::install {

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

namespace {

// The registry is a few kilobytes; its old text is kept in the journal.
constexpr std::size_t MAX_REGISTRY_BYTES = 16 * 1024 * 1024;

// Whether `path` is `base` or lies under it; both are canonical.
bool is_within(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

// Where links under one staging folder lead, every link on the way followed,
// dangling ones included (std::filesystem's canonical forms stop at the first
// missing step). Each link is resolved once and remembered with the number of
// links it took, so a chain of links costs one step per link, not one walk
// per link; the walk starts at the link's own folder, which the caller
// reached without any link.
class LinkResolver {
public:
    static constexpr int MAX_LINKS = 40;

    // nullopt after more than MAX_LINKS links or an unreadable link.
    std::optional<fs::path> resolve_link(const fs::path& link, std::size_t& steps) {
        int hops = 0;
        return walk(link.parent_path(), {Step{.part = link.filename(), .link = {}, .hops_before = 0}}, hops, steps);
    }

private:
    struct Step {
        fs::path part;        // a component to walk; empty for a marker
        fs::path link;        // marker: the link whose expansion ends here
        int hops_before = 0;  // marker: hops counted when it began
    };
    struct Known {
        std::optional<fs::path> target;
        int hops = 0;
    };

    std::optional<fs::path> walk(fs::path out, std::vector<Step> rest, int& hops, std::size_t& steps) {
        while (!rest.empty()) {
            Step step = std::move(rest.back());
            rest.pop_back();
            ++steps;
            if (!step.link.empty()) {
                known_[step.link.native()] = Known{.target = out, .hops = hops - step.hops_before};
                continue;
            }
            const fs::path& part = step.part;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                out = out.parent_path();
                continue;
            }
            fs::path next = out / part;
            if (auto found = known_.find(next.native()); found != known_.end()) {
                hops += found->second.hops;
                if (!found->second.target || hops > MAX_LINKS) return std::nullopt;
                out = *found->second.target;
                continue;
            }
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(next, ec))) {
                out = std::move(next);
                continue;
            }
            if (++hops > MAX_LINKS) return std::nullopt;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) {
                known_[next.native()] = Known{.target = std::nullopt, .hops = 0};
                return std::nullopt;
            }
            rest.push_back(Step{.part = {}, .link = next, .hops_before = hops - 1});
            if (target.is_absolute()) out = target.root_path();
            const fs::path relative = target.relative_path();
            std::vector<fs::path> parts(relative.begin(), relative.end());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                rest.push_back(Step{.part = *it, .link = {}, .hops_before = 0});
        }
        return out;
    }

    std::unordered_map<fs::path::string_type, Known> known_;
};

std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += " or ";
        text += name;
    }
    return text;
}

}  // namespace

Result<> check_links(const fs::path& root, const std::string& archive, std::size_t* steps) {
    std::size_t counted = 0;
    LinkResolver resolver;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), root.string()));
    // Links are listed, never followed: a link to a folder is one entry.
    fs::recursive_directory_iterator it(canonical_root, ec), end;
    if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), root.string()));
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(ErrorKind::disk, fmt::format("{}: {}", ec.message(), root.string()));
        if (!it->is_symlink(ec)) continue;
        const fs::path inside = it->path().lexically_relative(canonical_root);
        const fs::path top = canonical_root / *inside.begin();
        const fs::path target = fs::read_symlink(it->path(), ec);
        bool safe = !ec && !target.empty() && target.is_relative() && it->path() != top;
        if (safe) {
            // Every link on the way is followed, those the archive made
            // included; a loop or an unreadable step counts as leading outside.
            const auto resolved = resolver.resolve_link(it->path(), counted);
            safe = resolved && is_within(*resolved, top);
        }
        if (!safe) {
            return fail(ErrorKind::extraction,
                        fmt::format("The archive {} holds a link that leads outside {}: {} -> {}", archive,
                                    top.filename().string(), inside.string(), target.string()));
        }
    }
    if (steps) *steps = counted;
    return {};
}

Result<StagedEntry> unpack_checked(const std::string& archive, const fs::path& destination,
                                   const std::vector<std::string>& entries, const Extractor& extract) {
    auto staging = StagingDir::create_beside(destination);
    if (!staging) return std::unexpected(staging.error());
    if (auto extracted = extract(archive, staging->path().string()); !extracted)
        return std::unexpected(extracted.error());
    const std::string archive_name = fs::path(archive).filename().string();
    if (auto links = check_links(staging->path(), archive_name); !links) return std::unexpected(links.error());
    for (const auto& name : entries) {
        const fs::path entry = staging->path() / name;
        std::error_code ec;
        if (exists_no_follow(entry) && !fs::is_symlink(entry, ec))
            return StagedEntry{.staging = std::move(*staging), .entry = entry};
    }
    return fail(ErrorKind::extraction,
                fmt::format("The archive {} does not contain {}", archive_name, join_names(entries)));
}

Replacement::~Replacement() {
    if (committed_) rollback();
}

void Replacement::add(StagedEntry staged, fs::path destination, std::vector<fs::path> also_remove) {
    keep(std::move(staged.staging));
    add_entry(std::move(staged.entry), std::move(destination), std::move(also_remove));
}

void Replacement::add_entry(fs::path entry, fs::path destination, std::vector<fs::path> also_remove) {
    items_.push_back(
        Item{.entry = std::move(entry), .destination = std::move(destination), .also_remove = std::move(also_remove)});
}

void Replacement::keep(StagingDir staging) { staging_.push_back(std::move(staging)); }

Result<> Replacement::rename_logged(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(errno), to.string()));
    done_.push_back(Move{.from = from, .to = to});
    return {};
}

Result<> Replacement::commit(const std::optional<JournalPlan>& plan) {
    // The whole plan first: where each old entry goes aside, where each new
    // one goes. An entry named twice (a later item's also_remove naming an
    // earlier item's destination) is moved aside once.
    Journal journal;
    std::set<fs::path> planned;
    std::set<fs::path> folders;
    for (const auto& item : items_) {
        JournalEntry entry{.staged = item.entry, .place = item.destination, .asides = {}};
        std::vector<fs::path> aside = item.also_remove;
        aside.insert(aside.begin(), item.destination);
        for (const auto& old : aside) {
            if (!exists_no_follow(old) || !planned.insert(old).second) continue;
            entry.asides.push_back({.place = old, .aside = sibling_name(old, "previous")});
            folders.insert(old.parent_path());
        }
        folders.insert(item.destination.parent_path());
        folders.insert(item.entry.parent_path());
        journal.entries.push_back(std::move(entry));
    }
    folders_.assign(folders.begin(), folders.end());
    if (plan) {
        journal.registry_file = plan->registry_file;
        if (exists_no_follow(plan->registry_file)) {
            auto old = read_file(plan->registry_file, MAX_REGISTRY_BYTES);
            if (!old) return std::unexpected(old.error());
            journal.registry_old = std::move(*old);
        }
        journal.registry_new = plan->registry_new;
        if (auto written = write_journal(plan->journal_file, journal); !written) return written;
        journal_file_ = plan->journal_file;
    }

    committed_ = true;
    auto step = [&]() -> Result<> {
        for (const auto& entry : journal.entries) {
            for (const auto& old : entry.asides) {
                if (auto moved = rename_logged(old.place, old.aside); !moved) return moved;
                previous_.push_back(old.aside);
            }
            if (auto moved = rename_logged(entry.staged, entry.place); !moved) return moved;
        }
        return {};
    };
    if (auto ok = step(); !ok) {
        rollback();
        return ok;
    }
    // The renames reach the disk before the registry says they happened.
    sync_folders(folders_);
    return {};
}

void Replacement::rollback() {
    committed_ = false;
    bool whole = true;
    // Newest first: the new entry leaves its place before the old one returns.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        if (::rename(it->to.c_str(), it->from.c_str()) != 0) {
            whole = false;
            log::error(log::MAIN, "could not put {} back: {}", log::quoted(it->from.string()), std::strerror(errno));
        }
    }
    sync_folders(folders_);
    // A journal whose undo did not complete stays for the next run.
    if (whole && !journal_file_.empty()) remove_journal(journal_file_);
    journal_file_.clear();
    done_.clear();
    previous_.clear();
}

void Replacement::finish() {
    committed_ = false;
    for (const auto& previous : previous_) {
        std::error_code ec;
        fs::remove_all(previous, ec);
    }
    if (!journal_file_.empty()) remove_journal(journal_file_);
    journal_file_.clear();
    previous_.clear();
    done_.clear();
}

}  // namespace larkwell::install
