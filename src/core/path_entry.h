// What is at a path itself: the entry named, a symbolic link never followed.
// The installer decides what to create, replace or remove from this, so a
// link where a file or folder belongs is seen as the link it is.
// Thread: any thread.
#pragma once

#include <filesystem>

namespace larkwell {

// The type of the entry at `path` (a link is file_type::symlink, dangling or
// not); file_type::not_found when there is none, file_type::none when it
// cannot be told (a folder on the way that cannot be searched).
std::filesystem::file_type entry_type(const std::filesystem::path& path);

// Whether anything is at `path`, a link (dangling or not) included; false
// when it cannot be told.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace larkwell
