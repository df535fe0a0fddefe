// Fetched components staged beside the components folder: the LocalComponent
// record, one archive unpacked and checked in its staging folder
// (stage_component), and the staged archives checked together and added to
// the swap with their "Installing" events (add_staged_components). The
// application archive is no component: it never reaches these functions
// (stage/app_install.h); the registry the installed application reads is the
// run's (install/registry.h).
//
// Thread: stage_component may run on any thread (the run unpacks a component
// on its download's task while the other downloads go on) and blocks while
// the extraction program runs; add_staged_components runs on the
// installation run's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "events/events.h"
#include "stage/unpack.h"
#include "system/digest_value.h"

namespace larkwell::stage {

// One fetched component: its role, version and declared size from the feed,
// the digest it was accepted by (the feed's, or the configuration server's
// replacement; the registry stores its feed text under "md5"), and the
// accepted archive in the cache folder.
struct LocalComponent {
    std::string role;
    std::string version;
    std::uint64_t size = 0;
    sys::ExpectedDigest md5;
    std::string path;
    bool operator==(const LocalComponent&) const = default;
};

// One component unpacked and checked in its staging folder, and where it goes.
struct StagedComponent {
    swap::StagedEntry staged;                        // the role's entry
    std::filesystem::path destination;               // where the role's entry goes
    std::vector<std::filesystem::path> also_remove;  // older forms of it that go aside too
    // The archive's other top-level entries: (staged, destination) each.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> others;
};

// Unpacks the record's archive into a staging folder beside
// `directory`/role and checks it (stage/unpack.h); nothing in `directory`
// changes. The entry a record must deliver is the role's folder; for
// "node_modules" the folder "node_modules", or the file
// "node_modules.asar_tmp" (installed as "node_modules.asar") or
// "node_modules.asar". Every other top-level entry of the archive goes into
// `directory` beside it under its own name (an archive is installed whole),
// and the new entry replaces the old one of its name whole (for node_modules
// both old forms). Fails with the extraction or check error, or when the
// record has no path.
Result<StagedComponent> stage_component(const LocalComponent& record, const std::filesystem::path& directory);

// Adds the records unpacked beforehand by stage_component() to
// `replacement`, in order (`staged`: one slot per record, in the same order;
// an empty slot, or a missing one, is a record that was never unpacked:
// "component {} was not unpacked"). Before each record it sends "Installing"
// with the role and the share already unpacked × 90 (total = the sum of the
// sizes). Of records of the same role only the last is added (a later record
// replaces an earlier one, as in the registry). Fails with the first record's
// error, and with "The archives of {} and {} both hold {}" when two entries
// would take one name (ASCII case ignored). `places`, when given, receives
// where each role's entry will be once the replacement is committed (the
// registry's "path").
Result<> add_staged_components(const std::vector<LocalComponent>& records,
                               std::vector<std::optional<Result<StagedComponent>>> staged, events::EventSink& sink,
                               swap::Replacement& replacement,
                               std::map<std::string, std::filesystem::path>* places = nullptr);

// Where a component of `role` is installed inside `directory`: directory/role,
// or for "node_modules" with nothing at that place, directory/node_modules.asar.
std::filesystem::path installed_location(const std::filesystem::path& directory, const std::string& role);

}  // namespace larkwell::stage
