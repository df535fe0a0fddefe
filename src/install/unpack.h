// Unpacking an archive into a staging folder and checking the result before
// anything takes the place of an installed copy; then swapping the checked
// entries into place together.
//
// unpack_checked(archive, destination, entries, extract): creates a fresh
// staging folder beside `destination` (same folder, hence same file system),
// has `extract` unpack `archive` into it with the one 7z runner, and checks,
// in this order:
//   - 7z ended with exit code 0 (its error names its own message);
//   - every link in the staging folder is relative and resolves inside the
//     top-level entry that holds it: "The archive {} holds a link that leads
//     outside {}: {} -> {}" (archive, entry, the link's path inside the
//     archive, its target);
//   - the entry the step needs is there (a file or folder that is not a link):
//     "The archive {} does not contain {}" (archive, the accepted names
//     joined by " or ").
// The result owns the staging folder; dropping it removes the folder and
// whatever was unpacked. Errors keep ErrorKind::extraction (7z, a missing
// entry, a link) or ErrorKind::disk (the staging folder).
//
// Replacement: the staged entries of a run and the places they go to.
// commit() moves every old entry aside (a hidden sibling of its place) and
// every new one in, in the order they were added, then fsyncs the folders it
// renamed in; when a rename fails it puts back what it had moved and fails
// with that error. With a journal (install/journal.h) it first writes the
// whole plan and the registry's old and new texts to the journal file, so a
// process killed between two renames is completed or undone by the next run;
// rollback() undoes a commit and removes the journal; finish() deletes the
// old entries and then the journal (call it after the registry was written).
// Destroying a committed Replacement that was not finished rolls it back, so
// a failure after the commit (the registry) still leaves the previous copies
// in place.
//
// Thread: the installation run's thread; nothing is shared.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/staging_dir.h"

namespace larkwell::install {

struct StagedEntry {
    StagingDir staging;
    std::filesystem::path entry;  // inside staging.path()
};

// `entries`: the names the step accepts, the first one present wins (the
// application: {"<name>.app"}; node_modules: {"node_modules",
// "node_modules.asar_tmp", "node_modules.asar"}; other roles: {role}).
using Extractor = std::function<Result<>(const std::string& archive, const std::string& into)>;
Result<StagedEntry> unpack_checked(const std::string& archive, const std::filesystem::path& destination,
                                   const std::vector<std::string>& entries, const Extractor& extract);

// Links under `root` (a folder, not followed itself) that are absolute or that
// resolve outside the top-level entry of `root` holding them: the first one
// as an error naming it (the archive name is only used in the text). Each
// link is resolved once, starting at its own folder: the cost grows with the
// number of entries and links, never with their product. `steps`, when
// given, receives the number of path steps walked (for the benchmark and
// the tests of that bound).
Result<> check_links(const std::filesystem::path& root, const std::string& archive, std::size_t* steps = nullptr);

// Whether anything is at `path`, a link (dangling or not) included.
bool exists_no_follow(const std::filesystem::path& path);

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

}  // namespace larkwell::install
