// The swap: checked entries, each staged beside its place, put in place all
// or nothing, across a kill or a power loss.
//
// Replacement: the staged entries of a run and the places they go to.
// commit() moves every old entry aside (a hidden sibling of its place) and
// every new one in, in the order they were added, then fsyncs the folders it
// renamed in; when a rename fails it puts back what it had moved and fails
// with that error. rollback() undoes a commit and removes the journal;
// finish() deletes the old entries and then the journal (call it after the
// registry was written). Destroying a committed Replacement that was not
// finished rolls it back, so a failure after the commit (the registry) still
// leaves the previous copies in place.
//
// The order of durable writes of one swap with a journal (commit() with a
// JournalPlan, then the caller's registry, then finish()):
//   1. the journal (swap/journal.h): every planned rename, and the
//      registry's old text (read now; absent when there is none) and new
//      text, written with write_file_atomic (temporary, fsync, rename,
//      folder fsync). Nothing has moved yet; a failure here fails the commit.
//   2. the renames, entry by entry in the order added: the old entries at
//      its place (and its older forms) aside to ".<name>.previous-*", then
//      the staged entry into its place. A failed rename is undone with every
//      earlier one, newest first, the folders are fsynced and the journal
//      removed.
//   3. every folder renamed in is fsynced (sync_folders; best effort).
//   4. the caller writes the registry's new text (write_file_atomic).
//   5. finish(): the old entries are removed (not fsynced), then the journal
//      is removed and its folder fsynced.
// The commit point is the last rename of step 2: a run killed before it is
// undone by the next one (every new entry back to its staging folder, every
// old one back, the old registry), and a run killed from then on is
// completed (the new registry from the journal, the old entries removed):
// recover_installation (swap/recovery.h) decides by whether every new entry
// is in its place. The renames of step 2 reach the disk only with the folder
// fsyncs that follow them (step 3), in whatever order the file system keeps.
//
// Thread: the installation run's thread; nothing is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/staging_dir.h"

namespace larkwell::swap {

// A checked entry inside its staging folder, ready to take its place.
struct StagedEntry {
    StagingDir staging;
    std::filesystem::path entry;  // inside staging.path()
};

class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // `staged` takes the place of `destination`; each of `also_remove` is
    // moved aside too (an older form of the same entry).
    void add(StagedEntry staged, std::filesystem::path destination,
             std::vector<std::filesystem::path> also_remove = {});
    // Another entry of a staging folder kept by this Replacement (an earlier
    // add() or keep()).
    void add_entry(std::filesystem::path entry, std::filesystem::path destination,
                   std::vector<std::filesystem::path> also_remove = {});
    // Keeps a staging folder alive until the Replacement dies.
    void keep(StagingDir staging);

    // What commit() records before its first rename.
    struct JournalPlan {
        std::filesystem::path journal_file;
        std::filesystem::path registry_file;
        std::string registry_new;
    };
    // Errors: the journal's write error (nothing moved), or the failed
    // rename's "<reason>: <path>" (everything put back).
    Result<> commit(const std::optional<JournalPlan>& journal = std::nullopt);
    void rollback();
    void finish();

private:
    struct Move {
        std::filesystem::path from;
        std::filesystem::path to;
    };
    struct Item {
        std::filesystem::path entry;
        std::filesystem::path destination;
        std::vector<std::filesystem::path> also_remove;
    };
    Result<> rename_logged(const std::filesystem::path& from, const std::filesystem::path& to);

    std::vector<StagingDir> staging_;
    std::vector<Item> items_;
    std::vector<Move> done_;                       // renames made by commit(), in order
    std::vector<std::filesystem::path> previous_;  // old entries moved aside
    std::vector<std::filesystem::path> folders_;   // folders commit() renamed in
    std::filesystem::path journal_file_;           // empty: no journal
    bool committed_ = false;
};

}  // namespace larkwell::swap
