// Thinning of the "install_state_changed" events of state "Downloading" before
// they reach the page, so that a fast download does not flood the web view.
//
// Rules:
// - A Downloading event is delivered at once when none was delivered within
//   the last `interval`; otherwise it becomes the pending one (replacing an
//   older pending one) and is delivered when the interval has passed.
// - Any other event first forces out the pending Downloading event, then is
//   delivered itself: every event keeps its place in the order of pushes, and
//   the latest Downloading event is never lost.
// Time is passed in, so the class is pure and testable without a clock.
// Thread: not synchronised; the owner serialises push() and flush().
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace larkwell::shell {

struct BridgeEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class EventCoalescer {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventCoalescer(Clock::duration interval = std::chrono::milliseconds(50)) : interval_(interval) {}

    struct Outcome {
        std::vector<BridgeEvent> deliver;      // in this order, now
        std::optional<Clock::time_point> flush_at;  // call flush() at (or after) this time
    };

    Outcome push(BridgeEvent event, Clock::time_point now);
    Outcome flush(Clock::time_point now);

    bool has_pending() const { return pending_.has_value(); }

private:
    static bool is_downloading(const BridgeEvent& event);

    Clock::duration interval_;
    std::optional<Clock::time_point> last_downloading_;
    std::optional<BridgeEvent> pending_;
};

}  // namespace larkwell::shell
