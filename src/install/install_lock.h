// One installation at a time per user and product: an exclusive flock(2) on
// "installer.lock" in the product's data folder (Layout::lock_file), taken before the run touches
// its cache and held until the run ends. The kernel drops the lock with the
// last descriptor of the process that held it, so a crashed or killed
// installer never blocks the next one. The descriptor is close-on-exec:
// children (7z) do not keep the lock alive. The lock file is opened by
// replace_own_file() (core/own_file.h): a link, a FIFO, a folder or a hard
// link found there is removed (logged) and the file made in its place.
//
// Errors: "Another installation is already running" when another open lock
// holds it (another process, or another InstallLock in this one); the file
// error with its path (ErrorKind::disk) otherwise.
// Thread: one owner; moves, does not copy.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace larkwell::install {

inline constexpr std::string_view ANOTHER_INSTALLATION = "Another installation is already running";

class InstallLock {
public:
    // Takes the lock on `file` (Layout::lock_file; its folder must exist)
    // without waiting.
    static Result<InstallLock> acquire(const std::filesystem::path& file);

private:
    explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace larkwell::install
