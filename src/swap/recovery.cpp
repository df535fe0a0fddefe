#include "swap/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/disk_error.h"
#include "core/durable.h"
#include "core/log.h"
#include "core/path_entry.h"
#include "core/own_file.h"
#include "core/read_file.h"
#include "core/uninterruptible.h"
#include "core/sync_folders.h"
#include "swap/journal_guard.h"

namespace larkwell::swap {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) { return exists_no_follow(path); }

Result<> move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::unexpected<Error>(disk_error(errno, to));
}

Result<> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected<Error>(disk_error(ec, path));
    return {};
}

const JournalAside* aside_of(const JournalEntry& entry) {
    for (const auto& aside : entry.asides)
        if (aside.place == entry.place) return &aside;
    return nullptr;
}

// The new entry is in its place: it left its staging folder, and the old
// entry at the place (if there was one) is aside.
bool new_in_place(const JournalEntry& entry) {
    if (present(entry.staged) || !present(entry.place)) return false;
    const JournalAside* old = aside_of(entry);
    return old == nullptr || present(old->aside);
}

std::vector<fs::path> folders_of(const Journal& journal) {
    std::set<fs::path> folders;
    for (const auto& entry : journal.entries) {
        folders.insert(entry.place.parent_path());
        folders.insert(entry.staged.parent_path());
        for (const auto& aside : entry.asides) folders.insert(aside.place.parent_path());
    }
    return {folders.begin(), folders.end()};
}

// The first failure of a sequence of steps, each still tried.
struct FirstFailure {
    std::optional<Error> error;
    void note(Result<> step) {
        if (!step && !error) error = step.error();
    }
    Result<> result() const {
        if (error) return std::unexpected(*error);
        return {};
    }
};

// ".<name>.<tag>-<suffix>": the name, or nullopt.
std::optional<std::string> hidden_name(const std::string& file, std::string_view tag) {
    const std::string marker = fmt::format(".{}-", tag);
    if (file.size() < 2 || file[0] != '.') return std::nullopt;
    const auto at = file.rfind(marker);
    if (at == std::string::npos || at < 2 || at + marker.size() >= file.size()) return std::nullopt;
    return file.substr(1, at - 1);
}

// The time of the entry's last status change (a rename sets it), for the
// newest of several old copies.
std::pair<std::int64_t, std::int64_t> changed_at(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {0, 0};
#ifdef __APPLE__
    return {info.st_ctimespec.tv_sec, info.st_ctimespec.tv_nsec};
#else
    return {info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
#endif
}

void remove_logged(const fs::path& path, std::string_view why) {
    log::warn(log::MAIN, "removing {} {}", log::quoted(path.string()), why);
    if (auto removed = remove_tree(path); !removed)
        log::warn(log::MAIN, "could not remove {}", removed.error().message);
}

// Staging and previous entries in `folder` (of `name` only, or of any name
// when it is empty): staging removed; the newest previous moved back when its
// place is empty, the others removed. `folder` itself may be a link only when
// `name` is given (the user's applications folder, which the installation
// went through too); the components folder never (the run replaces a link
// there).
void sweep_hidden(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    const auto type = name.empty() ? fs::symlink_status(folder, ec).type() : fs::status(folder, ec).type();
    if (type != fs::file_type::directory) return;
    std::vector<fs::path> staging;
    std::map<std::string, std::vector<fs::path>> previous;  // by name
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (auto of = hidden_name(file, "staging"); of && (name.empty() || *of == name)) staging.push_back(it->path());
        if (auto of = hidden_name(file, "previous"); of && (name.empty() || *of == name))
            previous[*of].push_back(it->path());
    }
    for (const auto& path : staging) remove_logged(path, "left by an installation that did not end");
    for (auto& [of, copies] : previous) {
        std::sort(copies.begin(), copies.end(),
                  [](const fs::path& a, const fs::path& b) { return changed_at(a) > changed_at(b); });
        const fs::path place = folder / of;
        if (!present(place)) {
            // The only copy there is: a run (or a repair) died between
            // moving the old entry aside and putting the new one in.
            log::warn(log::MAIN, "moving {} back to {}", log::quoted(copies.front().string()),
                      log::quoted(place.string()));
            if (auto moved = move(copies.front(), place); moved) {
                copies.erase(copies.begin());
                (void)sync_folder(folder, Durability::full);
            } else {
                log::warn(log::MAIN, "could not move it back: {}", moved.error().message);
                continue;  // every copy stays for a later run
            }
        }
        for (const auto& copy : copies) remove_logged(copy, "left by an installation that did not end");
    }
}

// The temporaries of the journal's and the registry's atomic writes.
void sweep_temporaries(const fs::path& data_dir, const std::vector<std::string>& names) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        for (const auto& name : names)
            if (hidden_name(file, "tmp") == name) found.push_back(it->path());
    }
    for (const auto& path : found) remove_logged(path, "left by a write that did not end");
}

// Moves the journal out of the way, kept for a bug report.
void set_aside(const fs::path& journal_file, const std::string& why) {
    const fs::path kept = fs::path(journal_file) += REFUSED_JOURNAL_SUFFIX;
    log::warn(log::MAIN, "refusing the installation journal {}: {}; it is kept as {}",
              log::quoted(journal_file.string()), why, log::quoted(kept.string()));
    std::error_code ec;
    fs::remove_all(kept, ec);
    if (::rename(journal_file.c_str(), kept.c_str()) != 0) {
        // Never left in the way of the next swap's journal.
        log::warn(log::MAIN, "could not keep it ({}); removing it", std::strerror(errno));
        fs::remove_all(journal_file, ec);
    }
    (void)sync_folder(journal_file.parent_path(), Durability::full);
}

// Whether the registry holds `text` (read as our own file, bounded).
bool registry_holds(const fs::path& file, const std::string& text) {
    auto current = read_own_file(file, MAX_JOURNAL_BYTES);
    return current && *current == text;
}

}  // namespace

Result<> undo_swap(const Journal& journal) {
    FirstFailure failure;
    for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
        if (new_in_place(*entry)) {
            if (present(entry->staged.parent_path()))
                failure.note(move(entry->place, entry->staged));
            else
                failure.note(remove_tree(entry->place));
        }
        for (auto aside = entry->asides.rbegin(); aside != entry->asides.rend(); ++aside)
            if (present(aside->aside) && !present(aside->place)) failure.note(move(aside->aside, aside->place));
    }
    sync_folders(folders_of(journal));
    if (journal.registry_old) {
        if (!registry_holds(journal.registry_file, *journal.registry_old))
            failure.note(write_file_atomic(journal.registry_file, *journal.registry_old, 0666, Durability::full));
    } else if (present(journal.registry_file)) {
        // A file the swap wrote (never a folder's contents: fs::remove fails
        // on a folder that holds anything).
        std::error_code ec;
        fs::remove(journal.registry_file, ec);
        if (ec) failure.note(std::unexpected<Error>(disk_error(ec, journal.registry_file)));
        (void)sync_folder(journal.registry_file.parent_path(), Durability::full);
    }
    return failure.result();
}

Result<> complete_swap(const Journal& journal) {
    // The registry first: while it cannot be written the old copies stay,
    // and so does the journal that names them.
    if (!registry_holds(journal.registry_file, journal.registry_new)) {
        if (auto written = write_file_atomic(journal.registry_file, journal.registry_new, 0666, Durability::full);
            !written)
            return written;
    }
    // The new version is installed: an old copy that cannot be deleted now
    // is the sweep's of a later run (its place is taken), never a reason to
    // keep the journal.
    for (const auto& entry : journal.entries) {
        for (const auto& aside : entry.asides)
            if (present(aside.aside))
                if (auto removed = remove_tree(aside.aside); !removed)
                    log::warn(log::MAIN, "could not remove the old copy {}", removed.error().message);
        const fs::path staging = entry.staged.parent_path();
        if (present(staging)) (void)remove_tree(staging);
    }
    // The deletions are on the disk before the journal that names them goes.
    sync_folders(folders_of(journal));
    return {};
}

Result<> recover_installation(const RecoveryPlaces& places) {
    const fs::path& journal_file = places.journal_file;
    if (present(journal_file)) {
        const Uninterruptible repair;
        auto text = read_own_file(journal_file, MAX_JOURNAL_BYTES);
        Result<Journal> journal = text ? Journal::parse(*text) : std::unexpected(text.error());
        std::optional<std::string> refusal;
        if (!journal) {
            refusal = journal.error().message;
        } else if (auto why = owned_paths_refusal(*journal, places)) {
            refusal = "it names " + *why;
        }
        if (!refusal) {
            // An earlier installer's journal: it wrote the registry, then
            // deleted the old copies.
            if (!journal->committed)
                journal->committed = journal->registry_old != journal->registry_new &&
                                     registry_holds(journal->registry_file, journal->registry_new);
            if (*journal->committed) {
                for (const auto& entry : journal->entries)
                    if (!refusal && (present(entry.staged) || !present(entry.place)))
                        refusal =
                            fmt::format("it is committed but {} is not in place", log::quoted(entry.place.string()));
            }
        }
        if (refusal) {
            set_aside(journal_file, *refusal);
        } else {
            const bool forward = *journal->committed;
            log::warn(log::MAIN, "found the journal of an installation that did not end ({} entries); {}",
                      journal->entries.size(), forward ? "it is committed: completing it" : "undoing it");
            auto repaired = forward ? complete_swap(*journal) : undo_swap(*journal);
            if (!repaired) {
                log::error(log::MAIN, "could not repair the unfinished installation: {}; its journal {} is kept",
                           repaired.error().message, log::quoted(journal_file.string()));
                return fail(repaired.error().with_message(
                    fmt::format("Could not repair the unfinished installation: {}", repaired.error().message)));
            }
            remove_journal(journal_file);
            log::warn(log::MAIN, "{} the unfinished installation", forward ? "completed" : "rolled back");
        }
    }
    sweep_hidden(places.bundle.parent_path(), places.bundle.filename().string());
    sweep_hidden(places.components_dir, {});
    sweep_temporaries(journal_file.parent_path(),
                      {journal_file.filename().string(), places.registry_file.filename().string()});
    return {};
}

}  // namespace larkwell::swap
