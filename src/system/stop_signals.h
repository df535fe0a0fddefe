// Ctrl-C and a polite kill (SIGINT, SIGTERM) turned into a stop request, for
// the silent mode: the installation ends through its stop token instead of
// dying between two steps.
//
// While a StopSignalWatcher lives, both signals are caught process-wide (a
// signal that was ignored when it was created stays ignored, as a shell's
// background job expects). Whichever thread the system picks takes the signal
// and only writes its number into a pipe; the watcher's own thread reads it,
// requests a stop of token() and remembers the first one (signal()); later
// signals are ignored. The earlier handling is restored when it goes.
// Errors: none; a watcher that cannot make its pipe or thread catches nothing
// and never stops.
// Thread: one watcher at a time per process; construct, read and destroy on
// one thread; the destructor wakes and joins the watching thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

namespace larkwell::sys {

class StopSignalWatcher {
public:
    StopSignalWatcher();
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // The signal that asked for the stop, if one did.
    std::optional<int> signal() const;

private:
    void watch();

    std::stop_source source_;
    std::atomic<int> signal_{0};
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
    bool installed_ = false;
    std::thread thread_;
};

}  // namespace larkwell::sys
