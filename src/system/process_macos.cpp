// How a child starts on macOS: posix_spawn, with standard input /dev/null,
// the default SIGPIPE action and an empty signal mask. The child stays in the
// installer's process group and terminate_child_processes() ends it when the
// installer quits.
// Thread: any thread.
#if defined(__APPLE__)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "system/process_internal.h"

extern char** environ;

namespace larkwell::sys::detail {
namespace {

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return fail(std::strerror(errno));
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}

Result<pid_t> start_child(const std::string& program, std::vector<char*>& argv, int out_fd, int err_fd,
                          bool new_session) {
    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO);

    SpawnAttributes attributes;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    if (new_session) flags |= POSIX_SPAWN_SETSID;
#else
    (void)new_session;
#endif
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    ::posix_spawnattr_setflags(attributes.get(), flags);

    pid_t pid = 0;
    int rc = 0;
    {
        // Registered under the same lock as the spawn, so
        // terminate_child_processes() never misses a child that has started.
        Children& c = children();
        std::lock_guard lock(c.mutex);
        if (program.find('/') == std::string::npos)
            rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        else
            rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        if (rc == 0) c.running.insert(pid);
    }
    if (rc != 0 || pid <= 0) return fail(std::strerror(rc != 0 ? rc : ECHILD));
    return pid;
}

}  // namespace larkwell::sys::detail

#endif
