/*
 * Keeps the time of the last delivered Downloading event and at most one pending Downloading
 * event. push() either delivers an event at once or parks it; flush(), drain() and any other
 * pushed event release the parked one.
 */
#include "events/event_coalescer.h"

#include <utility>

namespace larkwell::events {

EventCoalescer::Outcome EventCoalescer::push(Event event, Clock::time_point now) {
    Outcome out;
    if (is_downloading(event)) {
        // With an interval of 50 ms: an event at t=0 is delivered; one at t=20 becomes pending
        // with flush_at 50; one at t=30 replaces it and reports no new time; flush(50) then
        // delivers it and moves last_downloading_ to 50.
        if (!last_downloading_ || now - *last_downloading_ >= interval_) {
            pending_.reset();  // older than this one
            last_downloading_ = now;
            out.deliver.push_back(std::move(event));
            return out;
        }
        const bool first_pending = !pending_;
        pending_ = std::move(event);
        if (first_pending) out.flush_at = due();
        return out;
    }
    out = release(now);
    out.deliver.push_back(std::move(event));
    return out;
}

EventCoalescer::Outcome EventCoalescer::flush(Clock::time_point now) {
    if (const auto at = due(); at && now < *at) return Outcome{.deliver = {}, .flush_at = at};
    return release(now);
}

EventCoalescer::Outcome EventCoalescer::drain(Clock::time_point now) { return release(now); }

std::optional<EventCoalescer::Clock::time_point> EventCoalescer::due() const {
    if (!pending_) return std::nullopt;
    return *last_downloading_ + interval_;
}

EventCoalescer::Outcome EventCoalescer::release(Clock::time_point now) {
    Outcome out;
    if (!pending_) return out;
    last_downloading_ = now;
    out.deliver.push_back(std::move(*pending_));
    pending_.reset();
    return out;
}

}  // namespace larkwell::events
