/*
 * Runs an EventCoalescer under mutex_ and delivers its outcomes with the lock held, from emit(),
 * flush() or the flusher thread. emit() wakes the flusher when an event first becomes pending; the
 * flusher waits until that event is due and then calls the coalescer's flush().
 */
#include "events/coalescing_sink.h"

#include <utility>

namespace larkwell::events {

using Clock = EventCoalescer::Clock;

CoalescingSink::CoalescingSink(Deliver deliver, Clock::duration interval)
    : deliver_(std::move(deliver)),
      coalescer_(interval),
      flusher_([this](std::stop_token stop) { flusher(std::move(stop)); }) {}

CoalescingSink::~CoalescingSink() {
    flusher_.request_stop();
    flusher_.join();
    // The flusher is joined before this final drain, so a held-back event is delivered here once
    // and nothing is delivered after the destructor returns.
    flush();
}

bool CoalescingSink::emit(const Event& event) {
    std::lock_guard lock(mutex_);
    auto outcome = coalescer_.push(event, Clock::now());
    if (outcome.flush_at) wake_.notify_all();
    return deliver_locked(std::move(outcome));
}

void CoalescingSink::flush() {
    std::lock_guard lock(mutex_);
    deliver_locked(coalescer_.drain(Clock::now()));
}

bool CoalescingSink::holding() const {
    std::lock_guard lock(mutex_);
    return coalescer_.has_pending();
}

bool CoalescingSink::deliver_locked(EventCoalescer::Outcome outcome) {
    bool ok = true;
    // deliver_ is evaluated before ok, so every event is still delivered after one was refused.
    for (const auto& event : outcome.deliver) ok = deliver_(event) && ok;
    return ok;
}

void CoalescingSink::flusher(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto due = coalescer_.due();
        if (!due) {
            wake_.wait(lock, stop, [&] { return coalescer_.has_pending(); });
            continue;
        }
        // Woken early only by a stop: a newer pending event is never due
        // sooner than the one waited for.
        wake_.wait_until(lock, stop, *due, [] { return false; });
        if (!stop.stop_requested()) deliver_locked(coalescer_.flush(Clock::now()));
    }
}

}  // namespace larkwell::events
