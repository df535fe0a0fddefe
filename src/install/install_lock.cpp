#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/disk_error.h"
#include "core/own_file.h"

namespace larkwell::install {

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& file) {
    // Never through a link, a FIFO or a hard link: a planted one would have
    // the lock file created, opened or waited on wherever it leads. It is
    // removed (logged) and the lock file made in its place.
    auto fd = replace_own_file(file, O_RDWR);
    if (!fd) return std::unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(std::string(ANOTHER_INSTALLATION));
        return std::unexpected(disk_error(errno, file));
    }
    return InstallLock(std::move(*fd));
}

}  // namespace larkwell::install
