// Replacing a file's contents atomically: readers (and a crash) see either the
// old file or the whole new one, never a truncated mix.
//
// write_file_atomic(path, bytes, mode): creates a temporary beside `path`
// (sibling_name(), same folder, hence same file system) with `mode` (the
// umask applies), writes every byte (retrying after EINTR and short writes),
// fsyncs it, closes it with the result checked, and renames it over `path`;
// then the folder is fsynced on a best-effort basis so the rename itself
// survives a power loss. On macOS fsync does not force the drive's cache
// (F_FULLFSYNC would); for registry-sized files the ordering guarantee is
// what matters and it holds.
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

#include "core/error.h"

namespace larkwell {

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace larkwell
