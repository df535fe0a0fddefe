#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"

namespace larkwell::install {

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& file) {
    // Never through a link: a planted one (dangling or not) would have the
    // lock file created or opened wherever it leads. It is removed and the
    // lock file made in its place.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno == ELOOP) {
        log::warn(log::MAIN, "removing the link {} where the lock file belongs", log::quoted(file.string()));
        if (::unlink(file.c_str()) == 0)
            fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    }
    if (fd.get() < 0) return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(errno), file.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(std::string(ANOTHER_INSTALLATION));
        return fail(ErrorKind::disk, fmt::format("{}: {}", std::strerror(errno), file.string()));
    }
    return InstallLock(std::move(fd));
}

}  // namespace larkwell::install
