#include "download/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "download/write_out.h"

namespace larkwell::download {

namespace {
Error os_error(const char* what, const std::filesystem::path& path) {
    return Error(ErrorKind::disk, std::string(what) + ": " + std::strerror(errno) + ": " + path.string());
}
}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return fail(os_error("cannot create output file", path));
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(fd), path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::open_existing(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return fail(os_error("cannot open output file", path));
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(fd), path));
}

Result<> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size())
        return fail(ErrorKind::disk, "write offset out of range: " + path_.string());
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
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

void OutputFile::start_write_out(ByteRange range) { download::start_write_out(fd_.get(), range); }

}  // namespace larkwell::download
