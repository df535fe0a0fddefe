#include "core/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/own_file.h"
#include "core/unique_fd.h"

namespace larkwell {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;

std::unexpected<Error> disk_error(int error, const std::filesystem::path& path) {
    return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(error), path.string()));
}

}  // namespace

namespace {

Result<std::string> read_all(UniqueFd fd, const std::filesystem::path& path, std::size_t max_bytes) {
    // The size is only a hint for the first allocation: the file may grow or
    // shrink while it is read, and the cap is checked on what was read.
    struct stat info {};
    std::size_t hint = CHUNK;
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        hint = static_cast<std::size_t>(info.st_size) + 1;  // +1: end of file is seen without a regrowth
    const std::size_t limit = max_bytes == NO_SIZE_LIMIT ? NO_SIZE_LIMIT : max_bytes + 1;

    std::string bytes;
    bytes.resize(std::min(hint, limit));
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got >= limit) break;
            bytes.resize(std::min(limit, got + std::max(CHUNK, got / 2)));
        }
        const ssize_t n = read_some(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) return disk_error(errno, path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes)
        return fail(ErrorKind::refused_input,
                    fmt::format("file is larger than {} bytes: {}", max_bytes, path.string()));
    bytes.resize(got);
    return bytes;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return disk_error(errno, path);
    return read_all(std::move(fd), path, max_bytes);
}

Result<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = open_own_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    return read_all(std::move(*fd), path, max_bytes);
}

}  // namespace larkwell
