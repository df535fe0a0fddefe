// The installer executable as a child process of a window test: started with
// an environment of the test's making, its standard output and error read
// line by line on a thread of its own so that the test can wait for log
// lines as they arrive.
//
// Environment: the test's own environment with `changes` applied; a change
// to nullopt removes the variable. It is built before fork(), so the child
// only calls async-signal-safe functions before execve().
// Thread: the reader thread fills the line list; every member may be called
// from the test thread. The destructor kills a child that is still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace larkwell::testing {

class InstallerProcess {
public:
    using Clock = std::chrono::steady_clock;
    using EnvChanges = std::map<std::string, std::optional<std::string>>;

    InstallerProcess(const std::string& executable, const std::vector<std::string>& args, const EnvChanges& changes) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
        }
        for (const auto& [key, value] : changes)
            if (value) env.push_back(key + "=" + *value);
        std::vector<std::string> argv_text{executable};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }

    ~InstallerProcess() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    InstallerProcess(const InstallerProcess&) = delete;
    InstallerProcess& operator=(const InstallerProcess&) = delete;

    // The first line containing `text`; nullopt when the output ended or
    // `limit` passed first (a hang guard, not a timing).
    std::optional<std::string> wait_for_line(const std::string& text,
                                             Clock::duration limit = std::chrono::seconds(30)) {
        auto found = wait_for_line_at(text, limit);
        return found ? std::optional<std::string>(found->first) : std::nullopt;
    }

    // The same, with the time the line arrived.
    std::optional<std::pair<std::string, Clock::time_point>> wait_for_line_at(
        const std::string& text, Clock::duration limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        std::optional<std::pair<std::string, Clock::time_point>> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = 0; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return found = std::pair{lines_[i], arrivals_[i]}, true;
            return eof_;
        });
        return found;
    }

    // Waits for the process to end (its output closes first); the raw wait
    // status, or nullopt when it is still running after `limit`.
    std::optional<int> wait_exit(Clock::duration limit = std::chrono::seconds(30)) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit, [&] { return eof_; })) return std::nullopt;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        return status;
    }

    bool running() { return !status_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    void read_lines(int fd) {
        char buffer[4096];
        std::string partial;
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, eol));
                arrivals_.push_back(Clock::now());
                partial.erase(0, eol + 1);
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        if (!partial.empty()) {
            lines_.push_back(partial);
            arrivals_.push_back(Clock::now());
        }
        eof_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> arrivals_;
    bool eof_ = false;
    std::optional<int> status_;
};

}  // namespace larkwell::testing
