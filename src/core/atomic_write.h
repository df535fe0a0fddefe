// Replacing a file's contents atomically: readers (and a crash) see either the
// old file or the whole new one, never a truncated mix.
//
// write_file_atomic(path, bytes, mode): creates a temporary beside `path`
// (sibling_name(), same folder, hence same file system; O_EXCL, so never
// anything found there) with `mode` (the umask applies), writes every byte
// (retrying after EINTR and short writes), makes it durable, closes it with
// the result checked, and renames it over `path`; then the folder is synced
// on a best-effort basis so the rename itself survives a power loss.
// What holds after a power loss (core/durable.h): on Linux, fsync puts the
// bytes on the device before the rename, so `path` is the old file or the
// whole new one. On macOS plain fsync would not: the drive may write the
// rename before the bytes, leaving an empty or partial file; the temporary
// and the folder get F_FULLFSYNC, which gives the same guarantee as Linux (a
// file system without it gets fsync, and only the crash guarantee holds).
// `how` = Durability::ordered (F_BARRIERFSYNC on macOS) for a file rewritten
// often whose loss costs little (a resume record): after a power loss it is
// then an older version or the new one, never a torn mix, but may be older
// than the call's return promised.
// A symbolic link at `path` is replaced by the file, not followed.
//
// Errors (ErrorKind::disk): "<system reason>: <path>" naming the target. On
// every failure the temporary is removed and the file at `path`, if any, is
// untouched.
// Thread: any thread; concurrent writers of the same path each succeed, and
// the last rename wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/durable.h"
#include "core/error.h"

namespace larkwell {

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                           Durability how = Durability::full);

}  // namespace larkwell
