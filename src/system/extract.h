// Unpacking component archives with the extraction program "7z" that lies
// beside the installer's executable (locate_auxiliary_program("7z")).
// The program is always started with exactly: x -y <archive> -o<destination>
// (an argument vector, no shell). Its output is not parsed.
// Thread: synchronous; blocks the calling thread until the program has ended.
// Log records use the target larkwell::util.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace larkwell::sys {

// Reads the archive's first 4 bytes: the 7z signature (37 7A BC AF) or the zip
// local-file signature (50 4B 03 04) go to extract_7z_with_progress(); other
// bytes fail with "Unknown file format."; an open error or a file shorter than
// 4 bytes fails with the I/O error. The file is closed on every path.
Result<> extract_with_progress(std::string_view archive, std::string_view destination);

// Runs "7z" on the archive. Fails with "failed to create `7z` binary command"
// when the program is missing and "exec 7z error" when it cannot be started
// (after logging the error text at info level). Logs "command exit status {}"
// and succeeds whatever the exit code.
Result<> extract_7z_with_progress(std::string_view archive, std::string_view destination);

// An exit code as logged: "Some(0)", "Some(2)", or "None" (ended by a signal).
std::string format_exit_status(std::optional<int> exit_code);

}  // namespace larkwell::sys
