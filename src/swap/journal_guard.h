// The swap journal is read back from disk, where anyone who can write the
// data folder (or a damaged disk) may have put something else: before a
// repair obeys it, every path it names must be one the installer owns.
//
// owned_paths_refusal(journal, owned): empty when the journal names only:
//   - places: the application bundle's place (`owned.bundle`) or an entry
//     directly inside the components folder (`owned.components_dir`) whose
//     name is not hidden;
//   - asides: a hidden ".<name>.previous-<suffix>" sibling of their place
//     (same folder, the place's name);
//   - staged entries: one entry directly inside a hidden
//     ".<name>.staging-<suffix>" folder beside their place (the bundle's
//     staging folder is named after the bundle);
//   - the registry: exactly `owned.registry_file`;
// every path absolute and without "." or ".." steps; and no link on the way:
// the components folder and the staging folders that exist are real
// folders, not links (the folder holding the bundle is the user's
// applications folder, which may be a link to a folder of the user's
// choice: the installation itself goes through it). Otherwise the text names the first path refused
// and why ("\"/x/y\" is not a place of the installer").
// Thread: any; reads the file system (lstat) only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "swap/recovery.h"

namespace larkwell::swap {

std::optional<std::string> owned_paths_refusal(const Journal& journal, const RecoveryPlaces& owned);

}  // namespace larkwell::swap
