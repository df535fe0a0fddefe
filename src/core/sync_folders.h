// Making renames, creations and removals in folders durable: a folder's own
// entries reach the disk only when the folder itself is fsynced.
// Thread: any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace larkwell {

// fsyncs each folder once (retrying after EINTR), so the renames in it
// survive a power loss; a folder that cannot be opened is skipped.
void sync_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace larkwell
