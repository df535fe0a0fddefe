// Unpacking component archives: the archive's signature is checked, then the
// shared 7z runner (system/seven_zip.h) unpacks it.
// Thread: synchronous; blocks the calling thread until the program has ended.
// Log records use the target larkwell::util.
#pragma once

#include <string_view>

#include "core/error.h"
#include "system/seven_zip.h"

namespace larkwell::sys {

// Reads the archive's first 4 bytes: the 7z signature (37 7A BC AF) or the zip
// local-file signature (50 4B 03 04) go to extract_7z_with_progress(); other
// bytes fail with "Unknown file format." (ErrorKind::extraction); an open or
// read error, or a file shorter than 4 bytes ("failed to fill whole buffer"),
// fails with that text (ErrorKind::disk). The file is closed on every path.
Result<> extract_with_progress(std::string_view archive, std::string_view destination);

// SevenZip::locate() then SevenZip::extract() with the target larkwell::util:
// fails with "failed to create `7z` binary command" when the program is
// missing, "exec 7z error" when it cannot be started, and "exec 7z error, error
// code Some(N)" / "... None" when it exits with N != 0 or is ended by a signal.
Result<> extract_7z_with_progress(std::string_view archive, std::string_view destination);

}  // namespace larkwell::sys
