#include "system/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace larkwell::sys {

namespace {

// The pipe the handler writes to; -1 while no watcher lives.
std::atomic<int> SIGNAL_PIPE{-1};

extern "C" void on_stop_signal(int number) {
    const int saved = errno;
    const int fd = SIGNAL_PIPE.load();
    const auto byte = static_cast<unsigned char>(number);
    if (fd >= 0) (void)::write(fd, &byte, 1);  // async-signal-safe; a full pipe drops it
    errno = saved;
}

// Catches `number` unless it was ignored; keeps the earlier handling in `previous`.
void catch_signal(int number, struct sigaction& previous) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    (void)sigaction(number, &action, nullptr);
}

}  // namespace

StopSignalWatcher::StopSignalWatcher() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    for (int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not inherited by 7z or the opener
    (void)::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (...) {
        return;
    }
    SIGNAL_PIPE.store(write_fd_);
    catch_signal(SIGINT, previous_int_);
    catch_signal(SIGTERM, previous_term_);
    installed_ = true;
}

StopSignalWatcher::~StopSignalWatcher() {
    if (installed_) {
        (void)sigaction(SIGINT, &previous_int_, nullptr);
        (void)sigaction(SIGTERM, &previous_term_, nullptr);
        SIGNAL_PIPE.store(-1);
    }
    if (thread_.joinable()) {
        const unsigned char wake = 0;
        (void)::write(write_fd_, &wake, 1);
        thread_.join();
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
}

std::optional<int> StopSignalWatcher::signal() const {
    const int number = signal_.load();
    return number ? std::optional<int>(number) : std::nullopt;
}

void StopSignalWatcher::watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == 0) return;  // the destructor's wake-up, or the pipe is gone
        int none = 0;
        if (signal_.compare_exchange_strong(none, byte)) source_.request_stop();
    }
}

}  // namespace larkwell::sys
