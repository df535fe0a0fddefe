// The application bundle, the last piece of an installation run, in pieces
// so that nothing is replaced before its replacement is complete:
// stage_application() unpacks the downloaded application archive with the
// bundled "7z" into a staging folder beside the bundle's place in the user's
// own applications folder and checks it; remove_old_copy() then removes an
// old copy from the system applications folder (through the administrator
// command when plain removal is refused); the run finally swaps the staged
// bundle in with the components (swap/replacement.h) and deletes the archive.
//
// Thread: runs on the installation run's thread and blocks it while "7z" or
// the administrator dialog runs.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "stage/unpack.h"

namespace larkwell::stage {

// `archive`: the fetched application archive; `bundle`: where the bundle
// goes (<user applications>/<name>.app; its folder is made when missing).
// The result is the checked <staging>/<name>.app, for `bundle`. Logs "run
// installer: {}" and, once the bundle is checked, "installer completed".
// Errors: "Failed to run installer" (no archive), "failed to create `7z`
// binary command" (no extraction program beside the executable), "Unknown
// file format." (neither a 7z nor a zip archive), "exec 7z error", "exec 7z
// error, error code Some(N)" or "... None" (ended by a signal) with 7z's
// message, a link or missing-bundle error of unpack_checked(); "The archive
// {} does not contain {}" also when the bundle is not a folder holding the
// folder Contents.
Result<swap::StagedEntry> stage_application(const std::string& archive, const std::filesystem::path& bundle);

// Removes the old copy in the system applications folder; when that is
// refused, asks for administrator rights. Fails with the administrator
// command's error; nothing else is changed.
Result<> remove_old_copy(const std::filesystem::path& old_copy);

// Deletes the archive ("Removed installer file"); a failure is ignored.
void remove_application_archive(const std::string& archive);

}  // namespace larkwell::stage
