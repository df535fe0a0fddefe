#include "core/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/disk_error.h"
#include "core/log.h"

namespace larkwell {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> disk_failure(int error, const fs::path& path) {
    return std::unexpected<Error>(disk_error(error, path));
}

std::unexpected<Error> odd_error(const std::string& what, const fs::path& path) {
    return fail(ErrorKind::refused_input, fmt::format("{} where a plain file belongs: {}", what, path.string()));
}

std::string kind_of(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    return "a special file";
}

// What is at `path` without following it, for the error of an open that the
// entry itself refused (ELOOP, EISDIR, ENXIO of a FIFO without a reader).
std::optional<std::string> odd_entry(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (S_ISREG(info.st_mode)) return std::nullopt;
    return kind_of(info);
}

}  // namespace

Result<UniqueFd> open_own_file(const fs::path& path, int flags, mode_t mode) {
    // Truncated only once known to be ours: O_TRUNC would empty a hard link's
    // other file before fstat could tell.
    const bool truncate = (flags & O_TRUNC) != 0;
    UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP || error == EISDIR || error == ENXIO || error == ENOTDIR || error == EWOULDBLOCK) {
            if (auto odd = odd_entry(path)) return odd_error(*odd, path);
        }
        return disk_failure(error, path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return disk_failure(errno, path);
    if (!S_ISREG(info.st_mode)) return odd_error(kind_of(info), path);
    if (info.st_nlink != 1) return odd_error(fmt::format("a file with {} hard links", info.st_nlink), path);
    // Plain: blocking reads and writes from here on.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    if (truncate && info.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return disk_failure(errno, path);
    return fd;
}

Result<UniqueFd> replace_own_file(const fs::path& path, int flags, mode_t mode, OddFolder folder) {
    auto opened = open_own_file(path, flags | O_CREAT, mode);
    if (opened || !is_odd_file(opened.error())) return opened;
    std::error_code ec;
    if (folder == OddFolder::keep && fs::symlink_status(path, ec).type() == fs::file_type::directory) return opened;
    log::warn(log::MAIN, "removing {}", opened.error().message);
    // remove_all removes a link itself, never what it leads to.
    fs::remove_all(path, ec);
    if (ec) return std::unexpected<Error>(disk_error(ec, path));
    return open_own_file(path, (flags & ~O_TRUNC) | O_CREAT | O_EXCL, mode);
}

}  // namespace larkwell
