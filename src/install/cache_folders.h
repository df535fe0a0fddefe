// The cache folders of one run's archives (installer-cache/<name>/), named so
// that no two archives of a run share one on any file system, a
// case-insensitive one included, and kept the same from run to run for the
// same feed, so a download resumes where an earlier run left it.
//
// cache_folder_names(keys): one name per key, in order: the key itself for
// its first archive; a later archive of the same key (a role the feed
// repeats) gets "<key>.<index>" (".<index>" appended again while the name
// equals, ignoring ASCII case, another key or a name already given).
// check_distinct_roles(roles): roles that differ only in ASCII case would be
// one folder on macOS's default file system: Error "Component roles {} and {}
// differ only in letter case" naming the first such pair (quoted). Identical
// roles are allowed (the later one wins in the registry).
// prepare_own_folder(folder, what): a folder at `folder`, never a link:
// anything else found there (a file an earlier version left as its local
// copy, a link, whose target is left alone) is removed, logged at warn level
// ("removing {} where {what} belongs"), and the folder made (its parent must
// exist). Error (ErrorKind::disk): "<reason>: <folder>".
// prepare_cache_folder(folder): the same for "the cache folder".
// Thread: any; prepare_cache_folder on the run's thread with the lock held.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "stage/components.h"

namespace larkwell::install {

std::vector<std::string> cache_folder_names(const std::vector<std::string>& keys);
Result<> check_distinct_roles(const std::vector<std::string>& roles);
Result<> prepare_own_folder(const std::filesystem::path& folder, std::string_view what);
Result<> prepare_cache_folder(const std::filesystem::path& folder);

// Deletes the records' archives ("Removed zip file" for each); failures are ignored.
void remove_archives(const std::vector<stage::LocalComponent>& records);

}  // namespace larkwell::install
