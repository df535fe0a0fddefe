// Making renames, creations and removals in folders durable: a folder's own
// entries reach the disk only when the folder itself is fsynced.
// Thread: any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "core/durable.h"

namespace larkwell {

// Syncs each folder once (core/durable.h: `how`; fsync on Linux, F_FULLFSYNC
// or F_BARRIERFSYNC on macOS), so the renames in it survive a power loss; a
// folder that cannot be opened is skipped.
void sync_folders(const std::vector<std::filesystem::path>& folders, Durability how = Durability::full);

}  // namespace larkwell
