// The pieces of child-process handling whose form differs per platform
// (process_linux.cpp, process_macos.cpp), behind the shared POSIX part
// (process_posix.cpp); not for callers outside src/system.
// Thread: any thread; the running-children registry is guarded by its mutex.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace larkwell::sys::detail {

// The children running now, for terminate_child_processes(). A pid enters
// under `mutex` together with its start, so a quit never misses a child that
// has started, and leaves before it is reaped, so a SIGTERM never reaches a
// reused pid.
struct Children {
    std::mutex mutex;
    std::set<pid_t> running;
};
Children& children();

// Both ends close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Result<Pipe> make_pipe();

// Starts `program` (searched in PATH when it has no '/') with the
// null-terminated `argv` (argv[0] is the program), standard input /dev/null,
// `out_fd` and `err_fd` as standard output and error, and default signal
// handling and mask; `new_session` detaches it from the controlling terminal.
// Records the pid in children() as it starts. Fails with the system's reason.
Result<pid_t> start_child(const std::string& program, std::vector<char*>& argv, int out_fd, int err_fd,
                          bool new_session);

}  // namespace larkwell::sys::detail
