// Thinning of the "install_state_changed" events of state "Downloading"
// before they leave the process, so that a fast download floods neither the
// web view nor the silent mode's output.
//
// Rules:
// - A Downloading event is delivered at once when none was delivered within
//   the last `interval`; otherwise it becomes the pending one (replacing an
//   older pending one) and is delivered when the interval has passed.
// - Any other event first forces out the pending Downloading event, then is
//   delivered itself: every event keeps its place in the order of pushes, and
//   the latest Downloading event is never lost.
// EventCoalescer is pure: time is passed in, so it is testable without a
// clock. CoalescingSink (events/coalescing_sink.h) runs it against the clock.
// Thread: not synchronised; the owner serialises every call.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "events/events.h"

namespace larkwell::events {

// How long a Downloading event may be held back: the one interval of the
// thinning, for the bridge, the silent output and the run's progress reading.
inline constexpr std::chrono::milliseconds COALESCING_INTERVAL{50};

class EventCoalescer {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventCoalescer(Clock::duration interval = COALESCING_INTERVAL) : interval_(interval) {}

    struct Outcome {
        std::vector<Event> deliver;                 // in this order, now
        std::optional<Clock::time_point> flush_at;  // call flush() at (or after) this time
    };

    Outcome push(Event event, Clock::time_point now);
    // Delivers the pending event if its time has come; otherwise asks again
    // for the time it is due.
    Outcome flush(Clock::time_point now);
    // Delivers the pending event now, due or not (the end of the output).
    Outcome drain(Clock::time_point now);

    bool has_pending() const { return pending_.has_value(); }
    // When the pending event is due; nothing when none is pending.
    std::optional<Clock::time_point> due() const;

private:
    Outcome release(Clock::time_point now);

    Clock::duration interval_;
    std::optional<Clock::time_point> last_downloading_;
    std::optional<Event> pending_;
};

}  // namespace larkwell::events
