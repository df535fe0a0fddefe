// The silent mode: the installation without any window. It sends the install
// command exactly the arguments the page would (the compiled-in profile through
// the profileValue rule), prints every event as one compact JSON line
//   {"event":"<name>","payload":<payload>}
// and after a success writes the extra application information as the page
// would. Log lines keep going to their usual outputs.
//
// Thread: run_silent blocks until the installation has ended. The printer may
// be fed from any thread; it prints from the emitting threads and from its
// sink's flushing thread (joined when the printer is destroyed), one whole
// line at a time.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "core/command_line.h"
#include "core/settings.h"
#include "events/coalescing_sink.h"
#include "events/events.h"

namespace larkwell::silent {

// Prints events as JSON lines. "Downloading" state events are coalesced
// (events/event_coalescer.h): at most one per `interval`; a held-back one is
// printed when the interval has passed, or just before the next event of
// another kind, or when the printer is flushed or destroyed; only a newer
// "Downloading" event replaces it. Every other event is printed at once, in
// order.
class SilentEventPrinter final : public events::EventSink {
public:
    explicit SilentEventPrinter(std::ostream& out, std::chrono::milliseconds interval = events::COALESCING_INTERVAL);
    SilentEventPrinter(const SilentEventPrinter&) = delete;
    SilentEventPrinter& operator=(const SilentEventPrinter&) = delete;

    bool emit(const events::Event& event) override;
    // Prints a held-back progress line now.
    void flush();
    // How many lines were printed so far; whether a progress line is held back.
    std::size_t printed() const;
    bool holding() const;
    // The last "install_finished", if one was emitted.
    std::optional<events::InstallResult> finished() const;

    static std::string format_line(const events::Event& event);

private:
    bool print(const events::Event& event);

    std::ostream& out_;
    mutable std::mutex mutex_;  // out_, printed_, finished_
    std::optional<events::InstallResult> finished_;
    std::size_t printed_ = 0;
    events::CoalescingSink events_;  // last: its flusher prints through the members above
};

// `feed_flag`: what the command line said of the feed, for the feed location;
// `settings`: the run's. Returns 0 after an
// "install_finished" without error, 1 otherwise (a failed installation, a
// profile without the needed values, an installation already running), and
// 128 + the signal when SIGINT or SIGTERM stopped the run (130, 143; both
// are caught while it runs, system/stop_signals.h); a signal that came after
// the installation had succeeded still returns 0.
int run_silent(const FeedFlag& feed_flag, std::ostream& out, const Settings& settings);

}  // namespace larkwell::silent
