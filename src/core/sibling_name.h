// Names for temporary files and folders that live beside their target, in the
// same folder and so on the same file system, where rename(2) is atomic.
// Thread: any thread (the counter is atomic).
#pragma once

#include <filesystem>
#include <string_view>

namespace larkwell {

// "<folder>/.<name>.<tag>-<pid>-<n>": hidden, unique within this process and
// distinct from other processes' names. The name is not reserved: callers
// create it exclusively (O_EXCL, mkdir) and ask again on EEXIST, which only a
// leftover of an earlier process with the same id can cause.
std::filesystem::path sibling_name(const std::filesystem::path& target, std::string_view tag);

// How many names a caller tries before giving up on EEXIST.
inline constexpr int SIBLING_NAME_ATTEMPTS = 16;

}  // namespace larkwell
