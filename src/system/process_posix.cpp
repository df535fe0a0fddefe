// Child processes, the part every POSIX system shares: standard input
// /dev/null and both output pipes drained concurrently (poll), so a child that
// fills one pipe while we read the other cannot dead-lock. Running children
// are recorded so that terminate_child_processes() can end them when the
// process quits normally.
//
// How a child starts differs per platform (process_linux.cpp,
// process_macos.cpp); either way it never outlives the installer, even when
// the installer is killed.
// Thread: any thread; the registry is guarded by a mutex. A pid leaves the
// registry before it is reaped, so a SIGTERM never reaches a reused pid.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "system/platform.h"
#include "system/platform_internal.h"
#include "system/process_internal.h"

namespace larkwell::sys {
namespace {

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

Children& children() {
    static Children* instance = new Children();  // usable during exit
    return *instance;
}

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

    auto started = start_child(program_text, argv, out_pipe->write.get(), err_pipe->write.get(), new_session);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;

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
    detail::Children& c = detail::children();
    std::lock_guard lock(c.mutex);
    for (pid_t pid : c.running) ::kill(pid, SIGTERM);
}

}  // namespace larkwell::sys
