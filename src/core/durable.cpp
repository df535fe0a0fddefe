#include "core/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/disk_error.h"
#include "core/unique_fd.h"

namespace larkwell {

namespace fs = std::filesystem;

namespace {

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::unexpected<Error> disk_failure(int error, const fs::path& path) {
    return std::unexpected<Error>(disk_error(error, path));
}

}  // namespace

int sync_fd(int fd, Durability how) {
#ifdef __APPLE__
    // The drive's cache, not only the system's: see the header.
#ifdef F_BARRIERFSYNC
    if (how == Durability::ordered && ::fcntl(fd, F_BARRIERFSYNC) == 0) return 0;
#endif
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Not supported by this file system (a network or FAT volume): fsync is
    // all there is.
    return fsync_retrying(fd);
#else
    (void)how;
    return fsync_retrying(fd);
#endif
}

int sync_folder(const fs::path& folder, Durability how) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    return sync_fd(fd.get(), how);
}

namespace {

// Every file and folder under `root`, links not followed, `visit`ed with an
// open descriptor (read-only; a FIFO or device is skipped, never opened).
Result<> each_entry(const fs::path& root, const std::function<int(int fd)>& visit) {
    std::error_code ec;
    auto one = [&](const fs::path& path, bool folder) -> Result<> {
        const int flags = folder ? O_RDONLY | O_DIRECTORY : O_RDONLY;
        UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return disk_failure(errno, path);
        if (int error = visit(fd.get()); error != 0) return disk_failure(error, path);
        return {};
    };
    if (auto ok = one(root, true); !ok) return ok;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
        if (auto ok = one(it->path(), type == fs::file_type::directory); !ok) return ok;
    }
    if (ec) return disk_failure(ec.value(), root);
    return {};
}

}  // namespace

Result<> sync_trees(const std::vector<fs::path>& roots) {
#ifdef __APPLE__
    // fsync hands each file to the drive; one F_FULLFSYNC per file system
    // then makes the drive write its cache, every one of them included.
    std::map<dev_t, fs::path> systems;
    for (const auto& root : roots) {
        struct stat info {};
        if (::lstat(root.c_str(), &info) != 0) return disk_failure(errno, root);
        systems.emplace(info.st_dev, root);
        if (auto ok = each_entry(root, [](int fd) { return fsync_retrying(fd); }); !ok) return ok;
    }
    for (const auto& [device, root] : systems) {
        (void)device;
        if (int error = sync_folder(root, Durability::full); error != 0) return disk_failure(error, root);
    }
    return {};
#else
    // Every file's write-out started first, so the disk works on all of them
    // at once; then each fsync mostly waits for what is under way. (syncfs
    // would also wait for every other program's writes to the file system.)
    for (const auto& root : roots) start_tree_write_out(root);
    for (const auto& root : roots)
        if (auto ok = each_entry(root, [](int fd) { return fsync_retrying(fd); }); !ok) return ok;
    return {};
#endif
}

void start_tree_write_out(const fs::path& root) {
#ifdef __APPLE__
    (void)root;
#else
    (void)each_entry(root, [](int fd) {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return 0;
    });
#endif
}

}  // namespace larkwell
