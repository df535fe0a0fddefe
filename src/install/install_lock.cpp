#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace larkwell::install {

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(errno), file.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(std::string(ANOTHER_INSTALLATION));
        return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(errno), file.string()));
    }
    return InstallLock(std::move(fd));
}

}  // namespace larkwell::install
