// The component registry "componments.json" that the installed application
// reads (install/layout.h names its place), and the total download size of a
// release. A run computes the registry's text once: the swap journal carries
// it (swap/replacement.h) and the same text is written once the entries are
// in place, so a recovery and the run write the same file.
//
// Thread: pure functions but for write_components_json (the run's thread,
// the lock held).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "feed/release.h"
#include "stage/components.h"

namespace larkwell::install {

// Sum of the declared sizes of every archive of the release (the components
// and the application's).
std::uint64_t calc_totol_download_size(const feed::Release& release);

// The registry text: one compact JSON object, one member per role (a later
// record of the same role replaces an earlier one) holding "role", "version",
// "size", "md5" (the digest's feed text), "path" in that order; each role's
// "path" from `places` (stage::add_staged_components), so the text can be
// computed before its entries are in place.
std::string components_json_text(const std::vector<stage::LocalComponent>& records,
                                 const std::map<std::string, std::filesystem::path>& places);

// Writes `text` as the whole of `file` (mode 0666 before umask), atomically:
// a temporary beside it renamed over it, so a failure leaves the previous
// file as it was. Error (ErrorKind::disk): "<reason>: <path>".
Result<> write_components_json(const std::filesystem::path& file, std::string_view text);

}  // namespace larkwell::install
