// The one door through which an archive reaches 7z, for the components and
// for the application alike: the archive's signature is checked, then the
// shared 7z runner (system/seven_zip.h) unpacks it.
//
// Progress: 7z is started with exactly its four arguments and its output
// captured, so it reports nothing while it runs; what it gives is its end
// (the exit status, logged by the runner). The progress a user sees while
// archives are unpacked is the caller's, one step per archive.
// Thread: synchronous; blocks the calling thread until the program has ended.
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
// Log records use the target larkwell::util.
Result<> extract_with_progress(std::string_view archive, std::string_view destination);

// The same check, then `program` (located beforehand by the caller, which
// reports a missing program its own way) unpacks the archive, logging with
// `log_target`.
Result<> extract_with_progress(const SevenZip& program, std::string_view archive, std::string_view destination,
                               std::string_view log_target);

// SevenZip::locate() then SevenZip::extract() with the target larkwell::util:
// fails with "failed to create `7z` binary command" when the program is
// missing, "exec 7z error" when it cannot be started, and "exec 7z error, error
// code Some(N)" / "... None" when it exits with N != 0 or is ended by a signal.
Result<> extract_7z_with_progress(std::string_view archive, std::string_view destination);

}  // namespace larkwell::sys
