// The application installation step, the last step of an installation run,
// in three pieces so that nothing is replaced before its replacement is
// complete: stage_application() unpacks the downloaded application archive
// with the bundled "7z" into a staging folder inside the user's own
// applications folder (home + "/Applications/") and checks it;
// remove_old_copy() then removes an old copy from the system applications
// folder (through the administrator command when plain removal is refused);
// the run finally swaps the staged bundle in with the components
// (install/unpack.h: Replacement) and deletes the archive.
//
// Thread: runs on the installation run's thread and blocks it while "7z" or
// the administrator dialog runs.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "install/components.h"
#include "install/run_context.h"
#include "install/unpack.h"

namespace larkwell::install {

struct StagedApplication {
    StagedEntry bundle;  // <staging>/<name>.app, checked
    AppPaths paths;
    std::string archive;  // the downloaded application archive
};

// `records`: every fetched record of the run; the first of role "installer"
// names the archive. Logs "run installer: {}" and, once the bundle is checked,
// "installer completed". Errors: "Failed to run installer" (no installer
// record), "failed to create `7z` binary command" (no extraction program
// beside the executable), "exec 7z error", "exec 7z error, error code
// Some(N)" or "... None" (ended by a signal) with 7z's message, a link or
// missing-bundle error of unpack_checked(), the name check's error.
Result<StagedApplication> stage_application(const std::vector<LocalComponent>& records, std::string_view name);

// Removes the old copy in the system applications folder; when that is
// refused, asks for administrator rights. Fails with the administrator
// command's error; nothing else is changed.
Result<> remove_old_copy(const std::filesystem::path& old_copy);

// Deletes the archive ("Removed installer file"); a failure is ignored.
void remove_application_archive(const std::string& archive);

// The whole step on its own: stage, remove the old copy, swap the bundle in,
// delete the archive. A failure leaves the user's bundle as it was.
Result<> install_application(const std::vector<LocalComponent>& records, std::string_view name);

}  // namespace larkwell::install
