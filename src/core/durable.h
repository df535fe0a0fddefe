// Making what was written reach the disk, and in the order that a repair
// after a power loss relies on.
//
// What each system gives:
// - Linux: fsync(2) returns once the file's data and metadata are on the
//   device, the device's volatile cache flushed (file systems issue the
//   flush or a barrier); a folder's fsync makes the names in it (creations,
//   renames, removals) durable. syncfs(2) does so for every file of one file
//   system at once.
// - macOS: fsync(2) only hands the data to the drive, which may keep it in
//   its cache and write it in any order, so after a power loss a later write
//   can be on the disk while an earlier one is not. F_FULLFSYNC makes the
//   drive write its whole cache before it returns (tens of milliseconds);
//   F_BARRIERFSYNC only orders: every write before it reaches the medium
//   before any write after it (cheaper, on APFS). A file system that supports
//   neither gets fsync.
//
// sync_fd(fd, how): `Durability::full` when the bytes must be on the disk
// when the call returns (the journal, its commit mark, the registry);
// `Durability::ordered` when only the order matters (renames that a later
// full sync seals). Returns 0, or the errno of the failure.
// sync_folder(folder, how): the same for a folder's names; a folder that
// cannot be opened counts as a failure (its errno).
// sync_trees(roots): every file and folder under each root (links not
// followed) durable before the call returns: Linux: the write-out of every
// file started, then fsync of each file and folder (not syncfs, which would
// also wait for every other program's writes); macOS: fsync of each file and
// folder, then one F_FULLFSYNC per file system. The cost grows with the
// trees (install_bench swap prints it).
// start_tree_write_out(root): starts the write-out of every file under root
// (links not followed, FIFOs and devices never opened) without waiting for
// it, so that a later sync_trees of the same tree mostly finds its bytes on
// the disk already: a tree made while other work goes on (a component
// unpacked during the application's download) costs the final sync nothing.
// Best effort: errors are ignored (sync_trees reports them). Linux:
// sync_file_range(SYNC_FILE_RANGE_WRITE); macOS has no asynchronous
// write-out, so nothing is done there.
// Error (ErrorKind::disk): "<reason>: <path>".
// Thread: any; no shared state.
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.h"

namespace larkwell {

enum class Durability { full, ordered };

int sync_fd(int fd, Durability how);
int sync_folder(const std::filesystem::path& folder, Durability how);
Result<> sync_trees(const std::vector<std::filesystem::path>& roots);
void start_tree_write_out(const std::filesystem::path& root);

}  // namespace larkwell
