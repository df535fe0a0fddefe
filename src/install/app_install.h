// The application installation step, the last step of an installation run:
// removes an old copy of the application from the system applications folder
// (through the administrator command when plain removal is refused), unpacks
// the downloaded application archive with the bundled "7z" into the user's
// own applications folder (home + "/Applications/") and deletes the archive.
//
// Thread: runs on the installation run's thread and blocks it while "7z" or
// the administrator dialog runs.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "install/components.h"

namespace larkwell::install {

// `records`: every fetched record of the run; the first of role "installer"
// names the archive. Errors: "Failed to run installer" (no installer record),
// the administrator command's error, "failed to create `7z` binary command"
// (no extraction program beside the executable), "exec 7z error", "exec 7z
// error, error code Some(N)" or "... None" (ended by a signal), the last three
// with ErrorKind::extraction (system/seven_zip.h), or the name check's error.
Result<> install_application(const std::vector<LocalComponent>& records, std::string_view name);

}  // namespace larkwell::install
