// Child processes: standard input /dev/null and both output pipes drained
// concurrently (poll), so a child that fills one pipe while we read the other
// cannot dead-lock. Running children are recorded so that
// terminate_child_processes() can end them when the process quits normally.
//
// A child never outlives the installer, even when the installer is killed:
// - Linux: fork + exec, and the child asks for SIGKILL when its parent dies
//   (PR_SET_PDEATHSIG; posix_spawn cannot set it). The signal follows the
//   forking thread, which is the one that waits for the child here, so it
//   fires exactly when that wait can no longer happen. Between fork and exec
//   the child calls only async-signal-safe functions; everything it needs
//   (argument vector, resolved program path) is prepared before the fork.
// - macOS: posix_spawn; the child stays in the installer's process group and
//   terminate_child_processes() ends it when the installer quits.
// Thread: any thread; the registry is guarded by a mutex. A pid leaves the
// registry before it is reaped, so a SIGTERM never reaches a reused pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__) && !defined(__APPLE__)
#include <sys/prctl.h>
#endif

#include <array>
#include <cerrno>
#include <cstdlib>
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

#if !defined(__linux__) || defined(__APPLE__)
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
#endif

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

#if defined(__linux__) && !defined(__APPLE__)
// The program's path as posix_spawnp would find it: a name without '/' is
// looked up in PATH (or the default path); an empty result means not found.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view entry = dirs.substr(0, colon);
        std::string candidate(entry.empty() ? std::string_view(".") : entry);
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Forks and execs `argv` with the pipes as standard output and error. Returns
// the pid, or -1 with `error` set (an exec failure arrives through `report`,
// a close-on-exec pipe that stays empty when exec succeeds).
pid_t fork_exec(const std::string& program, std::vector<char*>& argv, int out_fd, int err_fd, bool new_session,
                int& error) {
    auto report = make_pipe();
    if (!report) {
        error = EMFILE;
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        return -1;
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (new_session) ::setsid();
        int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_fd, STDERR_FILENO) < 0) {
            int e = errno;
            (void)!::write(report->write.get(), &e, sizeof e);
            ::_exit(127);
        }
        if (in > STDERR_FILENO) ::close(in);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(program.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(report->write.get(), &e, sizeof e);
        ::_exit(127);
    }
    report->write.reset();
    int child_error = 0;
    ssize_t n = 0;
    while ((n = ::read(report->read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {}
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        error = child_error;
        return -1;
    }
    return pid;
}
#endif

}  // namespace

namespace detail {

Result<ProcessOutput> spawn_and_wait(const fs::path& program, const std::vector<std::string>& arguments,
                                     bool new_session) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());

    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    std::vector<std::string> args_copy = arguments;
    for (std::string& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
#if defined(__linux__) && !defined(__APPLE__)
    const std::string resolved = resolve_program(program_text);
    if (resolved.empty()) return fail(std::strerror(ENOENT));
    {
        // Registered under the same lock as the start, so
        // terminate_child_processes() never misses a child that has started.
        Children& c = children();
        std::lock_guard lock(c.mutex);
        pid = fork_exec(resolved, argv, out_pipe->write.get(), err_pipe->write.get(), new_session, rc);
        if (pid > 0) c.running.insert(pid);
    }
#else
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
#endif
    if (rc != 0 || pid <= 0) return fail(std::strerror(rc != 0 ? rc : ECHILD));

    out_pipe->write.reset();
    err_pipe->write.reset();
    ProcessOutput result;
    drain(out_pipe->read.get(), err_pipe->read.get(), result.out, result.err);

    // Wait without reaping, leave the registry, then reap.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    {
        Children& c = children();
        std::lock_guard lock(c.mutex);
        c.running.erase(pid);
    }
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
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
