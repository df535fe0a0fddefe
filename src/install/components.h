// Fetched and installed components: the LocalComponent record, the total
// download size of a feed, unpacking the fetched component archives into the
// components directory, and the component registry "componments.json" that
// the installed application reads.
//
// Thread: install_components and write_components_json run on the
// installation run's thread, one component after the other; they block while
// the extraction program runs. calc_totol_download_size is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "feed/release.h"
#include "install/events.h"

namespace larkwell::install {

// One component: fetched (path = the downloaded archive, absent when it was
// not obtained) or installed (path = where it now lies).
struct LocalComponent {
    std::string role;
    std::string version;
    std::uint64_t size = 0;
    std::string md5;
    std::optional<std::string> path;
    // Why `path` is absent: the last attempt's failure (its kind and text).
    std::optional<Error> failure;
    bool operator==(const LocalComponent&) const = default;
};

inline constexpr std::string_view REGISTRY_FILE_NAME = "componments.json";

// Sum of the declared sizes of every artifact of the release (components and
// the application archive).
std::uint64_t calc_totol_download_size(const feed::Release& release);

// Unpacks every record's archive into `directory`, in order. Before each one it
// sends "Installing" with the role and the share already unpacked × 90 (total
// = the sum of the sizes), removes an old entry named after the role, unpacks,
// deletes the archive, and for "node_modules" renames "node_modules.asar_tmp"
// to "node_modules.asar". Fails with the first removal, extraction or rename
// error; the components before it stay installed. Every record must have a
// path (a record without one fails the call).
Result<> install_components(const std::vector<LocalComponent>& records,
                            const std::filesystem::path& directory, EventSink& sink);

// Where a component of `role` is installed inside `directory`: directory/role,
// or for "node_modules" with nothing at that place, directory/node_modules.asar.
std::filesystem::path installed_location(const std::filesystem::path& directory, const std::string& role);

// The registry text: one compact JSON object, one member per role (a later
// record of the same role replaces an earlier one) holding "role", "version",
// "size", "md5", "path" in that order.
std::string components_json_text(const std::filesystem::path& directory,
                                 const std::vector<LocalComponent>& records);

// Writes components_json_text() as the whole of `file` (mode 0666 before
// umask), atomically: a temporary beside it renamed over it, so a failure
// leaves the previous file as it was. Error (ErrorKind::disk): "<reason>: <path>".
Result<> write_components_json(const std::filesystem::path& file, const std::filesystem::path& directory,
                               const std::vector<LocalComponent>& records);

}  // namespace larkwell::install
