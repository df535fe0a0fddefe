/*
 * Decides, for each push and each flush, which events go to the page now and when flush() is next
 * due. It keeps at most one pending Downloading event and the time the last one went out.
 */
#include "shell/event_coalescer.h"

#include <utility>

#include "install/events.h"

namespace larkwell::shell {

bool EventCoalescer::is_downloading(const BridgeEvent& event) {
    if (event.name != install::INSTALL_STATE_CHANGED) return false;
    const auto state = event.payload.find("state");
    return state != event.payload.end() && state->is_string() && *state == "Downloading";
}

EventCoalescer::Outcome EventCoalescer::push(BridgeEvent event, Clock::time_point now) {
    Outcome out;
    if (is_downloading(event)) {
        // With a 50 ms interval and the last Downloading event delivered at t=100, one pushed at
        // t=130 is held and flush_at is 150.
        const bool quiet = !last_downloading_ || now - *last_downloading_ >= interval_;
        if (!pending_ && quiet) {
            last_downloading_ = now;
            out.deliver.push_back(std::move(event));
            return out;
        }
        const bool first_pending = !pending_;
        pending_ = std::move(event);
        // Later replacements keep the deadline already reported.
        if (first_pending) out.flush_at = *last_downloading_ + interval_;
        return out;
    }
    if (pending_) {
        out.deliver.push_back(std::move(*pending_));
        pending_.reset();
        // A forced delivery restarts the interval.
        last_downloading_ = now;
    }
    out.deliver.push_back(std::move(event));
    return out;
}

EventCoalescer::Outcome EventCoalescer::flush(Clock::time_point now) {
    Outcome out;
    if (!pending_) return out;
    const auto due = *last_downloading_ + interval_;
    if (now < due) {
        out.flush_at = due;
        return out;
    }
    last_downloading_ = now;
    out.deliver.push_back(std::move(*pending_));
    pending_.reset();
    return out;
}

}  // namespace larkwell::shell
