#include "core/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/durable.h"
#include "core/sibling_name.h"
#include "core/unique_fd.h"

namespace larkwell {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> disk_error(int error, const fs::path& path) {
    return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(error), path.string()));
}

// The temporary is unlinked unless the rename took it; the descriptor closes first.
class Temporary {
public:
    explicit Temporary(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    ~Temporary() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    int fd() const { return fd_.get(); }
    int close() { return fd_.close(); }
    const fs::path& path() const { return path_; }
    void renamed() { path_.clear(); }

private:
    fs::path path_;
    UniqueFd fd_;
};

}  // namespace

Result<> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode, Durability how) {
    fs::path name;
    UniqueFd fd;
    for (int attempt = 0; attempt < SIBLING_NAME_ATTEMPTS && fd.get() < 0; ++attempt) {
        name = sibling_name(path, "tmp");
        fd = UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() < 0 && errno != EEXIST) return disk_error(errno, path);
    }
    if (fd.get() < 0) return disk_error(EEXIST, path);
    Temporary temporary(std::move(name), std::move(fd));

    if (int error = write_all(temporary.fd(), bytes); error != 0) return disk_error(error, path);
    if (int error = sync_fd(temporary.fd(), how); error != 0) return disk_error(error, path);
    // A delayed write error shows in close's result.
    if (temporary.close() != 0) return disk_error(errno, path);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) return disk_error(errno, path);
    temporary.renamed();

    // Best effort: the new contents are whole either way, only whether the
    // rename survives a power loss depends on it.
    (void)sync_folder(path.parent_path(), how);
    return {};
}

}  // namespace larkwell
