// Opening a file the installer keeps in its own folders (the journal, the
// registry, the lock, a partial download and its resume record, the
// temporaries of an atomic write) without trusting what is found there.
//
// open_own_file(path, flags, mode): opens with O_NOFOLLOW (a symbolic link is
// never followed), O_NONBLOCK (a FIFO never blocks the open; the flag is
// cleared again once the file is known to be plain) and O_CLOEXEC, then looks
// at what was opened: anything but a regular file with exactly one link (a
// link, a FIFO, a folder, a device, a socket, a second hard link to a file of
// someone else) is refused, so it is neither read as ours nor written
// through. `flags` are open(2)'s (O_RDONLY, O_RDWR | O_CREAT, ...); O_TRUNC
// empties the file only after it was found plain.
// Errors: a missing file (without O_CREAT) or any other open failure:
// ErrorKind::disk, "<system reason>: <path>"; something that is not a plain
// file: ErrorKind::refused_input, "<what it is> where a plain file belongs:
// <path>" ("a symbolic link", "a FIFO", "a folder", "a file with 2 hard
// links", ...). errno-free: the kind alone tells the two apart.
//
// replace_own_file(path, flags, mode, folder): open_own_file() with O_CREAT;
// when it was refused, the odd entry is removed (a link itself, never what it
// leads to; a hard link only loses this name; a FIFO) after a warn line
// naming it ("removing <the refusal>"), and the file is created afresh with
// O_EXCL. A folder is removed with what it holds only with
// OddFolder::remove (a folder of the cache); with OddFolder::keep it stays
// and the refusal is the error. For files whose contents may be thrown away
// (a partial download, the lock).
//
// Thread: any thread; no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/error.h"
#include "core/unique_fd.h"

namespace larkwell {

Result<UniqueFd> open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);
enum class OddFolder { keep, remove };
Result<UniqueFd> replace_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0666,
                                  OddFolder folder = OddFolder::keep);

// Whether an error of open_own_file() says something odd was found there.
inline bool is_odd_file(const Error& error) { return error.kind == ErrorKind::refused_input; }

}  // namespace larkwell
