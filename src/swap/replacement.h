// The swap: checked entries, each staged beside its place, put in place all
// or nothing, across a kill or a power loss.
//
// Replacement: the staged entries of a run and the places they go to.
// commit() moves every old entry aside (a hidden sibling of its place) and
// every new one in, in the order they were added, then syncs the folders it
// renamed in; when a rename fails it puts back what it had moved and fails
// with that error. finish() (call it after the registry was written) is the
// commit point; it then deletes the old entries and the journal. rollback()
// undoes a commit (the registry's old text back, too) and removes the
// journal, unless a step of the undo failed: the journal then stays for the
// next run. Destroying a committed Replacement that was not finished rolls
// it back, so a failure after the commit (the registry) still leaves the
// previous copies in place. From the first rename to the end of finish() or
// rollback() the process is Uninterruptible (core/uninterruptible.h): a
// quitting window waits for it.
//
// The order of durable writes of one swap with a journal (commit() with a
// JournalPlan, then the caller's registry, then finish()):
//   1. every staged tree: each file and folder synced (core/durable.h
//      sync_trees), so that no later step can reach the disk before the new
//      entries' bytes. A failure here fails the commit; nothing has moved.
//   2. the journal (swap/journal.h), not committed: every planned rename,
//      and the registry's old text (read now as a plain file of ours; absent
//      when there is none; a link, FIFO or hard link there is removed and
//      counts as none, a folder there fails the commit) and new text,
//      written with write_file_atomic (temporary, full sync, rename, folder
//      sync). Nothing has moved yet; a failure here fails the commit.
//   3. the renames, entry by entry in the order added: the old entries at
//      its place (and its older forms) aside to ".<name>.previous-*", then
//      the staged entry into its place. A failed rename is undone (as a
//      repair would, swap/recovery.h undo_swap) and the journal removed.
//   4. every folder renamed in is synced (ordered: macOS F_BARRIERFSYNC;
//      the full syncs that follow seal them).
//   5. the caller writes the registry's new text (write_file_atomic, full).
//   6. finish(): THE COMMIT POINT: the journal rewritten with "committed":
//      true (full sync). When that write fails the swap is undone and
//      finish() fails with its error.
//   7. finish(): every old entry deleted and the staging folders, their
//      folders synced (an entry that will not go is logged and left to a
//      later run's sweep), then the journal removed and its folder synced.
// A run killed before step 6 is undone by the next one (every new entry
// back to its staging folder, every old one back, the registry's old text);
// a run killed from step 6 on is completed (the registry's new text, every
// old copy deleted whatever state a cut deletion left it in): both are
// idempotent, so the repair itself may be killed anywhere.
//
// Thread: the installation run's thread; nothing is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/staging_dir.h"
#include "core/uninterruptible.h"
#include "swap/journal.h"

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
    // Errors: the staged trees' sync, the registry's read (a folder there)
    // or the journal's write error (nothing moved), or the failed rename's
    // "<reason>: <path>" (everything put back).
    Result<> commit(const std::optional<JournalPlan>& journal = std::nullopt);
    void rollback();
    // Error: the commit mark's write error (the swap undone).
    Result<> finish();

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
    std::optional<Journal> journal_;               // what the journal file holds
    std::optional<Uninterruptible> swapping_;      // from the first rename to the end
    bool committed_ = false;
};

}  // namespace larkwell::swap
