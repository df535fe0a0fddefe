// Unpacking an archive into a staging folder and checking the result before
// anything takes the place of an installed copy (the swap that puts it in
// place: swap/replacement.h).
//
// unpack_checked(archive, destination, entries, extract): creates a fresh
// staging folder beside `destination` (same folder, hence same file system),
// has `extract` unpack `archive` into it with the one 7z runner, and checks,
// in this order:
//   - 7z ended with exit code 0 (its error names its own message);
//   - every link in the staging folder is relative and resolves inside the
//     top-level entry that holds it: "The archive {} holds a link that leads
//     outside {}: {} -> {}" (archive, entry, the link's path inside the
//     archive, its target);
//   - the entry the step needs is there (a file or folder that is not a link):
//     "The archive {} does not contain {}" (archive, the accepted names
//     joined by " or ").
// The result owns the staging folder; dropping it removes the folder and
// whatever was unpacked. Errors keep ErrorKind::extraction (7z, a missing
// entry, a link) or ErrorKind::disk (the staging folder).
//
// Thread: the installation run's thread; nothing is shared.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "swap/replacement.h"

namespace larkwell::stage {

// `entries`: the names the step accepts, the first one present wins (the
// application: {"<name>.app"}; node_modules: {"node_modules",
// "node_modules.asar_tmp", "node_modules.asar"}; other roles: {role}).
using Extractor = std::function<Result<>(const std::string& archive, const std::string& into)>;
Result<swap::StagedEntry> unpack_checked(const std::string& archive, const std::filesystem::path& destination,
                                         const std::vector<std::string>& entries, const Extractor& extract);

// Links under `root` (a folder, not followed itself) that are absolute or that
// resolve outside the top-level entry of `root` holding them: the first one
// as an error naming it (the archive name is only used in the text). Each
// link is resolved once, starting at its own folder: the cost grows with the
// number of entries and links, never with their product. `steps`, when
// given, receives the number of path steps walked (for the benchmark and
// the tests of that bound).
Result<> check_links(const std::filesystem::path& root, const std::string& archive, std::size_t* steps = nullptr);

}  // namespace larkwell::stage
