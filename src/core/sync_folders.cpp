/*
 * Syncs each listed folder in turn and ignores each sync_folder result.
 */
#include "core/sync_folders.h"

namespace larkwell {

void sync_folders(const std::vector<std::filesystem::path>& folders, Durability how) {
    for (const auto& folder : folders) (void)sync_folder(folder, how);
}

}  // namespace larkwell
