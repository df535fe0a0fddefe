/*
 * Creates a uniquely named folder beside a destination and renames it onto the destination on
 * commit(); otherwise the folder and its contents are removed on destruction or move-assignment.
 * An empty path_ marks an object that owns no folder: moved from, committed or already removed.
 */
#include "core/staging_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/sibling_name.h"

namespace larkwell {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> disk_error(int error, const fs::path& path) {
    return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(error), path.string()));
}

}  // namespace

Result<StagingDir> StagingDir::create_beside(const fs::path& destination) {
    for (int attempt = 0; attempt < SIBLING_NAME_ATTEMPTS; ++attempt) {
        fs::path name = sibling_name(destination, "staging");
        // mkdir fails with EEXIST on a name that already exists, so a leftover folder is never
        // taken over; another name is tried instead.
        if (::mkdir(name.c_str(), 0777) == 0) return StagingDir(std::move(name), destination);
        if (errno != EEXIST) return disk_error(errno, name);
    }
    // When all SIBLING_NAME_ATTEMPTS names were taken, the error reports EEXIST with the
    // destination's path.
    return disk_error(EEXIST, destination);
}

StagingDir::~StagingDir() { remove(); }

StagingDir::StagingDir(StagingDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), destination_(std::move(other.destination_)) {}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        destination_ = std::move(other.destination_);
    }
    return *this;
}

Result<> StagingDir::commit() {
    if (path_.empty()) return fail(ErrorKind::disk, "staging folder already committed or released");
    if (::rename(path_.c_str(), destination_.c_str()) != 0) return disk_error(errno, destination_);
    // Clearing path_ stops remove() from deleting the folder, which now lives at the destination.
    path_.clear();
    return {};
}

void StagingDir::remove() {
    if (path_.empty()) return;
    // Best effort: a destructor cannot report, and what stays is a hidden
    // folder beside the destination, never the destination itself.
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
}

}  // namespace larkwell
