// A stand-in for a full disk in one test: lowers the process's file-size limit
// so that writes past `bytes` fail with EFBIG (SIGXFSZ ignored), and restores
// both on destruction. Process-wide: not for tests that run threads writing
// elsewhere meanwhile.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace larkwell::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_handler_{};
};

}  // namespace larkwell::testing
