// The swap journal: what a swap of installed entries is about to do, written
// to the data folder before its first rename and removed last, after the
// registry (the order of those writes: swap/replacement.h), so that a run
// killed at any instant is completed or undone by the next run
// (swap/recovery.h) before anything else happens.
//
// The journal names every planned move: for each new entry the staged path it
// leaves and the place it takes, and for each old entry at such a place (and
// each older form of it) the hidden sibling it is moved aside to; and the
// registry's file with its old text (absent when there was none) and its new
// text. It is one JSON document, written with write_file_atomic (temporary,
// fsync, rename, folder fsync), so it is either the whole plan or absent.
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

inline constexpr std::string_view JOURNAL_FILE_NAME = "installer-journal.json";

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

    std::string text() const;
    // Error (ErrorKind::disk): "unreadable journal: <reason>".
    static Result<Journal> parse(std::string_view text);
    bool operator==(const Journal&) const = default;
};

// Atomic and fsynced. Error (ErrorKind::disk): "<reason>: <path>".
Result<> write_journal(const std::filesystem::path& file, const Journal& journal);
// Removes the journal and fsyncs its folder; a missing journal is no error.
void remove_journal(const std::filesystem::path& file);

}  // namespace larkwell::swap
