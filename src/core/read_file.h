// Reading a whole file into memory.
//
// Errors (ErrorKind::disk): "<system reason>: <path>", for example
// "No such file or directory: /x/latest-mac.yml", when the file cannot be
// opened or read. A file longer than `max_bytes` fails with
// ErrorKind::refused_input, "file is larger than <max_bytes> bytes: <path>",
// after reading at most max_bytes + 1 bytes, so a hostile or runaway file
// never fills the memory.
// Thread: any thread; no shared state. The descriptor is closed on every path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "core/error.h"

namespace larkwell {

inline constexpr std::size_t NO_SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

// The file's bytes, exactly as stored (no text conversion, no UTF-8 check).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = NO_SIZE_LIMIT);

// The same for a file in the installer's own folders, opened by
// open_own_file() (core/own_file.h): a link, a FIFO, a folder or a hard link
// there fails with its ErrorKind::refused_input error instead of being read
// (or waited on).
Result<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes = NO_SIZE_LIMIT);

}  // namespace larkwell
