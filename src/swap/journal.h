// The swap journal: what a swap of installed entries is about to do, written
// to the data folder before its first rename and removed last (the order of
// its writes and the commit point: swap/replacement.h), so that a run killed
// at any instant, or a power loss, is completed or undone by the next run
// (swap/recovery.h) before anything else happens.
//
// The journal names every planned move: for each new entry the staged path it
// leaves and the place it takes, and for each old entry at such a place (and
// each older form of it) the hidden sibling it is moved aside to; the
// registry's file with its old text (absent when there was none) and its new
// text; and whether the swap is committed ("committed": true, the commit
// mark). It is one JSON document of at most MAX_JOURNAL_BYTES, written with
// write_file_atomic (temporary, full sync, rename, folder sync), so it is
// either the whole plan or absent.
//
// Thread: the installation run's thread, with the installation lock held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace larkwell::swap {

// The journal holds paths and two registry texts: far below this. A journal
// on disk that is larger is refused unread.
inline constexpr std::size_t MAX_JOURNAL_BYTES = 1024 * 1024;

struct JournalAside {
    std::filesystem::path place;  // the old entry's place
    std::filesystem::path aside;  // the hidden sibling it goes to
    bool operator==(const JournalAside&) const = default;
};

struct JournalEntry {
    std::filesystem::path staged;  // the new entry, inside its staging folder
    std::filesystem::path place;   // where it goes
    std::vector<JournalAside> asides;
    bool operator==(const JournalEntry&) const = default;
};

struct Journal {
    std::vector<JournalEntry> entries;  // in the order of the swap
    std::filesystem::path registry_file;
    std::optional<std::string> registry_old;  // absent: there was no registry
    std::string registry_new;
    // The commit mark; absent only in the journal of an earlier installer
    // (swap/recovery.h tells from the registry then).
    std::optional<bool> committed = false;

    std::string text() const;
    // Error (ErrorKind::refused_input): "unreadable journal: <reason>".
    static Result<Journal> parse(std::string_view text);
    bool operator==(const Journal&) const = default;
};

// Atomic, with a full sync. Error (ErrorKind::disk): "<reason>: <path>";
// (ErrorKind::refused_input) a text over MAX_JOURNAL_BYTES is not written.
Result<> write_journal(const std::filesystem::path& file, const Journal& journal);
// Removes the journal and syncs its folder; a missing journal is no error.
void remove_journal(const std::filesystem::path& file);

}  // namespace larkwell::swap
