// Recovery of a swap a dead run left behind (its order of writes and commit
// point: swap/replacement.h).
//
// recover_installation(): completes the swap when every new entry is already
// in its place (writes the new registry, drops the old entries), else undoes
// it (every new entry back to its staged path, every old one back to its
// place, the old registry), then removes the journal; then removes every
// ".<name>.staging-*" and ".<name>.previous-*" entry left beside the
// application bundle and in the components folder (the caller holds the
// installation lock, so no live run owns one). What was found and done is
// logged at warn level. Every failure is logged and recovery goes on: an
// unreadable journal is removed after it was logged, entries that cannot be
// moved stay where they are.
//
// Thread: the installation run's thread, with the installation lock held.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace larkwell::swap {

// `journal_file`: the data folder's journal; `hidden_in`: the folders whose
// hidden staging and previous entries of dead runs are removed, each with the
// entry name they belong to, or an empty name for every entry of the folder.
struct HiddenEntries {
    std::filesystem::path folder;
    std::string name;  // "Olvenna.app"; empty: any name
};
void recover_installation(const std::filesystem::path& journal_file, const std::vector<HiddenEntries>& hidden_in);

}  // namespace larkwell::swap
