// How a child starts on Linux: fork + exec, and the child asks for SIGKILL
// when its parent dies (PR_SET_PDEATHSIG; posix_spawn cannot set it), so it
// never outlives the installer, even when the installer is killed. The signal
// follows the forking thread, which is the one that waits for the child
// (process_posix.cpp), so it fires exactly when that wait can no longer
// happen. Between fork and exec the child calls only async-signal-safe
// functions; everything it needs (argument vector, resolved program path) is
// prepared before the fork.
// Thread: any thread.
#if !defined(__APPLE__)

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "system/process_internal.h"

extern char** environ;

namespace larkwell::sys::detail {
namespace {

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

}  // namespace

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}

Result<pid_t> start_child(const std::string& program, std::vector<char*>& argv, int out_fd, int err_fd,
                          bool new_session) {
    const std::string resolved = resolve_program(program);
    if (resolved.empty()) return fail(std::strerror(ENOENT));
    int error = 0;
    // Registered under the same lock as the start, so
    // terminate_child_processes() never misses a child that has started.
    Children& c = children();
    std::lock_guard lock(c.mutex);
    const pid_t pid = fork_exec(resolved, argv, out_fd, err_fd, new_session, error);
    if (pid <= 0) return fail(std::strerror(error != 0 ? error : ECHILD));
    c.running.insert(pid);
    return pid;
}

}  // namespace larkwell::sys::detail

#endif
