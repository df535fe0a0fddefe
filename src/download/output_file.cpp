#include "download/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "core/own_file.h"
#include "download/write_out.h"

namespace larkwell::download {

namespace {
Error os_error(const char* what, const std::filesystem::path& path) {
    return Error(ErrorKind::disk, std::string(what) + ": " + std::strerror(errno) + ": " + path.string());
}
}  // namespace

// A link, a FIFO, a folder or a second hard link where the partial file
// belongs is never written through or waited on (core/own_file.h): a fresh
// file replaces it (a folder too: the cache is the installer's), and a
// continued one refuses it.
Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::filesystem::path& path) {
    auto fd = replace_own_file(path, O_WRONLY | O_TRUNC, 0666, OddFolder::remove);
    if (!fd) return fail(fd.error().with_message("cannot create output file: " + fd.error().message));
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(*fd), path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::open_existing(const std::filesystem::path& path) {
    auto fd = open_own_file(path, O_WRONLY | O_CREAT);
    if (!fd) return fail(fd.error().with_message("cannot open output file: " + fd.error().message));
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(*fd), path));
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
