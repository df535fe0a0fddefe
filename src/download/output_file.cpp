#include "download/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace larkwell::download {

namespace {
Error os_error(const char* what, const std::filesystem::path& path) {
    return Error(ErrorKind::disk, std::string(what) + ": " + std::strerror(errno) + ": " + path.string());
}
}  // namespace

Result<std::shared_ptr<OutputFile>> OutputFile::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error("cannot create output file", path));
    return std::shared_ptr<OutputFile>(new OutputFile(fd, path));
}

Result<std::shared_ptr<OutputFile>> OutputFile::open_existing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error("cannot open output file", path));
    return std::shared_ptr<OutputFile>(new OutputFile(fd, path));
}

OutputFile::~OutputFile() { ::close(fd_); }

Result<> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size())
        return fail(ErrorKind::disk, "write offset out of range: " + path_.string());
    std::lock_guard lock(mutex_);
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("write error", path_));
        }
        if (n == 0) return fail(ErrorKind::disk, "write error: zero bytes written: " + path_.string());
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace larkwell::download
