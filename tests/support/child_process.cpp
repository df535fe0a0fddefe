/*
 * Starts, watches and reaps child processes for tests through posix_spawn and waitpid. A caller
 * starts a child with start_process, then either races it against a readiness check with kill_when
 * or waits for its exit with wait_for_exit; each path reaps the child it ends.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace larkwell::testing {

pid_t start_process(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& output) {
    // posix_spawn takes non-const char pointers, so the strings are copied and pointers into the
    // copies are passed, with a null pointer at the end.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        // Standard output is opened on the file in append mode, creating it with mode 0644 if
        // needed.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Standard error is duplicated from the redirected standard output, so both streams land
        // in the one file.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t child = 0;
    // posix_spawn (not posix_spawnp) does no PATH search, so argv[0] must be a path; the child
    // inherits this process's environment.
    const int started = posix_spawn(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? child : -1;
}

bool kill_when(pid_t child, const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG only polls: when the child has already ended, it is reaped here and false says
        // the readiness check never held.
        if (waitpid(child, &status, WNOHANG) == child) return false;
        if (ready()) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The deadline passed: the child is killed and reaped so it leaves no zombie.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

int wait_for_exit(pid_t child) {
    int status = 0;
    // -1 covers both a failed waitpid and a child that a signal ended rather than an exit call.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace larkwell::testing
