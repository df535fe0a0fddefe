// The swap journal: what a swap of installed entries is about to do, written
// to the data folder before its first rename and removed last, after the
// registry, so that a run killed at any instant (or a power loss) is completed
// or undone by the next run before anything else happens.
//
// The journal names every planned move: for each new entry the staged path it
// leaves and the place it takes, and for each old entry at such a place (and
// each older form of it) the hidden sibling it is moved aside to; and the
// registry's file with its old text (absent when there was none) and its new
// text. It is one JSON document, written with write_file_atomic (temporary,
// fsync, rename, folder fsync), so it is either the whole plan or absent.
//
// recover_installation(): completes the swap when every new entry is already
// in its place (writes the new registry, drops the old entries), else undoes
// it (every new entry back to its staged path, every old one back to its
// place, the old registry), then removes the journal; then removes every
// ".<name>.staging-*" and ".<name>.previous-*" entry left beside the
// application bundle and in the components folder (the caller holds the
// installation lock, so no live run owns one). What was found and done is
// logged at warn level. Every failure is logged and recovery goes on: an
// unreadable journal is removed after it was logged, entries that cannot be
// moved stay where they are.
//
// Thread: the installation run's thread, with the installation lock held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace larkwell::install {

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

// fsyncs each folder once, so the renames in it survive a power loss; a
// folder that cannot be opened is skipped.
void sync_folders(const std::vector<std::filesystem::path>& folders);

// `journal_file`: Layout's journal; `hidden_in`: the folders whose
// hidden staging and previous entries of dead runs are removed, each with the
// entry name they belong to, or an empty name for every entry of the folder.
struct HiddenEntries {
    std::filesystem::path folder;
    std::string name;  // "Olvenna.app"; empty: any name
};
void recover_installation(const std::filesystem::path& journal_file, const std::vector<HiddenEntries>& hidden_in);

}  // namespace larkwell::install
