#include "core/sync_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace larkwell {

void sync_folders(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        while (::fsync(fd.get()) != 0 && errno == EINTR) {}
    }
}

}  // namespace larkwell
