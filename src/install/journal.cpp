/*
 * Reads, writes and replays the journal of a swap of installed entries. Journal::text turns the
 * plan into one compact JSON document, and Journal::parse reads it back, turning any JSON or field
 * error into one disk error. recover_installation reads the journal file and rolls forward when
 * every entry's new item already sits in its place, rolls back otherwise, then removes the
 * journal. It then sweeps leftover hidden staging and previous entries from the given folders.
 * Each failing step is logged and the remaining steps still run.
 */
#include "install/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/unique_fd.h"

namespace larkwell::install {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The journal holds paths and two registry texts: far below this.
constexpr std::size_t MAX_JOURNAL_BYTES = 16 * 1024 * 1024;

// Looks at the path itself, so a link counts as present even when its target is gone; an error
// while reading it counts as absent.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A rename during recovery; logged when it fails (the entry stays).
bool move(const fs::path& from, const fs::path& to) {
    // On failure both paths are left as they were; callers log it and go on with the next step.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    log::warn(log::MAIN, "recovery could not move {} to {}: {}", log::quoted(from.string()), log::quoted(to.string()),
              std::strerror(errno));
    return false;
}

// Picks the aside of the old entry that held the target place itself; asides whose place differs
// are skipped here.
const JournalAside* aside_of(const JournalEntry& entry) {
    for (const auto& aside : entry.asides)
        if (aside.place == entry.place) return &aside;
    return nullptr;
}

// The new entry is in its place: it left its staging folder, and the old
// entry at the place (if there was one) is aside.
bool new_in_place(const JournalEntry& entry) {
    // Example: staged gone, place present and the old entry's aside present gives true. If that
    // aside is missing, what sits at the place may be the old entry that was never moved, so it
    // gives false.
    if (present(entry.staged) || !present(entry.place)) return false;
    const JournalAside* old = aside_of(entry);
    return old == nullptr || present(old->aside);
}

// Uses the error-code form so a failure is logged instead of thrown, and recovery continues.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn(log::MAIN, "recovery could not remove {}: {}", log::quoted(path.string()), ec.message());
}

// The set keeps each folder once, so sync_folders fsyncs it once; it covers the places' folders,
// the staging folders and the asides' places.
std::vector<fs::path> folders_of(const Journal& journal) {
    std::set<fs::path> folders;
    for (const auto& entry : journal.entries) {
        folders.insert(entry.place.parent_path());
        folders.insert(entry.staged.parent_path());
        for (const auto& aside : entry.asides) folders.insert(aside.place.parent_path());
    }
    return {folders.begin(), folders.end()};
}

// The new entries already sit in their places, so only the registry's new text and the deletion of
// the old entries remain; each failure is logged and the rest still runs.
void roll_forward(const Journal& journal) {
    if (auto written = write_file_atomic(journal.registry_file, journal.registry_new, 0666); !written)
        log::warn(log::MAIN, "recovery could not write the registry: {}", written.error().message);
    for (const auto& entry : journal.entries)
        for (const auto& aside : entry.asides) remove_tree(aside.aside);
}

void roll_back(const Journal& journal) {
    // Entries are undone last first. A new entry found in its place goes back into its staging
    // folder when that folder still exists; otherwise it is deleted, since it has nowhere to
    // return.
    for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
        if (new_in_place(*entry)) {
            if (present(entry->staged.parent_path()))
                move(entry->place, entry->staged);
            else
                remove_tree(entry->place);
        }
        // An aside is moved back only when it exists and its place is empty, so an old entry that
        // was never moved, or is already back, is left alone.
        for (auto aside = entry->asides.rbegin(); aside != entry->asides.rend(); ++aside)
            if (present(aside->aside) && !present(aside->place)) move(aside->aside, aside->place);
    }
    // The renames are made durable before the registry changes.
    sync_folders(folders_of(journal));
    Result<> restored;
    // Without an old text there was no registry, so the file is removed; fs::remove reports no
    // error for a missing file, which leaves restored a success.
    if (journal.registry_old) {
        restored = write_file_atomic(journal.registry_file, *journal.registry_old, 0666);
    } else if (std::error_code ec; fs::remove(journal.registry_file, ec), ec) {
        restored = fail(ErrorKind::disk, ec.message());
    }
    if (!restored) log::warn(log::MAIN, "recovery could not restore the registry: {}", restored.error().message);
}

// ".<name>.staging-<pid>-<n>" or ".<name>.previous-<pid>-<n>"; any name when
// `name` is empty.
bool is_hidden_entry(const std::string& file, const std::string& name) {
    // Example: ".Olvenna.app.staging-12-3" finds ".staging-" at 12 and compares the 11 characters
    // from index 1, "Olvenna.app". The tag may not start at index 0, and the text after it is not
    // checked.
    if (file.size() < 2 || file[0] != '.') return false;
    for (std::string_view tag : {".staging-", ".previous-"}) {
        const auto at = file.rfind(tag);
        if (at == std::string::npos || at < 1) continue;
        if (name.empty() || file.substr(1, at - 1) == name) return true;
    }
    return false;
}

// Matches are gathered first and removed after the walk, so removal never changes the folder
// mid-iteration. An unreadable folder is skipped, and an iteration error keeps what was already
// found.
void remove_hidden_entries(const HiddenEntries& where) {
    std::error_code ec;
    fs::directory_iterator it(where.folder, ec), end;
    if (ec) return;
    std::vector<fs::path> found;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_hidden_entry(it->path().filename().string(), where.name)) found.push_back(it->path());
    }
    for (const auto& path : found) {
        log::warn(log::MAIN, "removing {} left by an installation that did not end", log::quoted(path.string()));
        remove_tree(path);
    }
}

}  // namespace

// Invalid UTF-8 in a path or registry text is replaced rather than thrown on; an absent old
// registry is written as null.
std::string Journal::text() const {
    json entries_json = json::array();
    for (const auto& entry : entries) {
        json asides_json = json::array();
        for (const auto& aside : entry.asides)
            asides_json.push_back({{"place", aside.place.string()}, {"aside", aside.aside.string()}});
        entries_json.push_back(
            {{"staged", entry.staged.string()}, {"place", entry.place.string()}, {"asides", std::move(asides_json)}});
    }
    json registry = {{"file", registry_file.string()},
                     {"old", registry_old ? json(*registry_old) : json(nullptr)},
                     {"new", registry_new}};
    json document = {{"entries", std::move(entries_json)}, {"registry", std::move(registry)}};
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// at() throws on a missing key and get() on a wrong type; every such exception becomes one disk
// error, so a partial journal is never returned.
Result<Journal> Journal::parse(std::string_view text) {
    try {
        const json document = json::parse(text);
        Journal journal;
        for (const auto& entry : document.at("entries")) {
            JournalEntry parsed{.staged = entry.at("staged").get<std::string>(),
                                .place = entry.at("place").get<std::string>(),
                                .asides = {}};
            for (const auto& aside : entry.at("asides"))
                parsed.asides.push_back(
                    {.place = aside.at("place").get<std::string>(), .aside = aside.at("aside").get<std::string>()});
            journal.entries.push_back(std::move(parsed));
        }
        const json& registry = document.at("registry");
        journal.registry_file = registry.at("file").get<std::string>();
        if (!registry.at("old").is_null()) journal.registry_old = registry.at("old").get<std::string>();
        journal.registry_new = registry.at("new").get<std::string>();
        return journal;
    } catch (const std::exception& e) {
        return fail(ErrorKind::disk, fmt::format("unreadable journal: {}", e.what()));
    }
}

// Mode 0600 before umask, narrower than the registry's 0666.
Result<> write_journal(const fs::path& file, const Journal& journal) {
    return write_file_atomic(file, journal.text(), 0600);
}

// fs::remove returns false when nothing was removed, so a missing journal costs no fsync.
void remove_journal(const fs::path& file) {
    std::error_code ec;
    if (fs::remove(file, ec)) sync_folders({file.parent_path()});
}

void sync_folders(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        // An fsync on the folder makes its renames durable; it is retried on EINTR, and any other
        // error is dropped.
        while (::fsync(fd.get()) != 0 && errno == EINTR) {}
    }
}

void recover_installation(const fs::path& journal_file, const std::vector<HiddenEntries>& hidden_in) {
    if (present(journal_file)) {
        auto text = read_file(journal_file, MAX_JOURNAL_BYTES);
        // A read failure and a parse failure end up in one Result and are handled alike.
        auto journal = text ? Journal::parse(*text) : std::unexpected(text.error());
        if (!journal) {
            log::warn(log::MAIN, "found an installation journal that cannot be read ({}); removing it",
                      journal.error().message);
        } else {
            // An empty journal never rolls forward: it rolls back, which restores the old registry
            // text.
            bool forward = !journal->entries.empty();
            for (const auto& entry : journal->entries) forward = forward && new_in_place(entry);
            log::warn(log::MAIN, "found the journal of an installation that did not end ({} entries); {}",
                      journal->entries.size(), forward ? "every new entry is in place: completing it" : "undoing it");
            if (forward)
                roll_forward(*journal);
            else
                roll_back(*journal);
            log::warn(log::MAIN, "{} the unfinished installation", forward ? "completed" : "rolled back");
        }
        // Removed in every case, an unreadable journal included, so the next run does not find it
        // again.
        remove_journal(journal_file);
    }
    // The sweep runs whether or not a journal was found.
    for (const auto& where : hidden_in) remove_hidden_entries(where);
}

}  // namespace larkwell::install
