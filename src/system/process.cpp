// Child processes: posix_spawn with standard input /dev/null and both output
// pipes drained concurrently (poll), so a child that fills one pipe while we
// read the other cannot dead-lock. Running children are recorded so that
// terminate_child_processes() can end them when the process quits.
// Thread: any thread; the registry is guarded by a mutex. A pid leaves the
// registry before it is reaped, so a SIGTERM never reaches a reused pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/unique_fd.h"
#include "system/platform.h"
#include "system/platform_internal.h"

extern char** environ;

namespace larkwell::sys {
namespace {

struct Children {
    std::mutex mutex;
    std::set<pid_t> running;
};

Children& children() {
    static Children* instance = new Children();  // usable during exit
    return *instance;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
#if defined(__APPLE__)
    if (::pipe(fds) != 0) return fail(std::strerror(errno));
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
#endif
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}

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

// Reads both pipes until both reach end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    char buffer[16384];
    int open_count = 2;
    while (open_count > 0) {
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_count;
            }
        }
    }
}

}  // namespace

namespace detail {

Result<ProcessOutput> spawn_and_wait(const fs::path& program, const std::vector<std::string>& arguments,
                                     bool new_session) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);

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

    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    std::vector<std::string> args_copy = arguments;
    for (std::string& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
    {
        // Registered under the same lock as the spawn, so terminate_child_processes()
        // never misses a child that has started.
        Children& c = children();
        std::lock_guard lock(c.mutex);
        if (program_text.find('/') == std::string::npos)
            rc = ::posix_spawnp(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        else
            rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        if (rc == 0) c.running.insert(pid);
    }
    if (rc != 0) return fail(std::strerror(rc));

    out_pipe->write.reset();
    err_pipe->write.reset();
    ProcessOutput result;
    drain(out_pipe->read.get(), err_pipe->read.get(), result.out, result.err);

    // Wait without reaping, leave the registry, then reap.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        Children& c = children();
        std::lock_guard lock(c.mutex);
        c.running.erase(pid);
    }
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) return fail(std::strerror(errno));
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace detail

void terminate_child_processes() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    for (pid_t pid : c.running) ::kill(pid, SIGTERM);
}

}  // namespace larkwell::sys
