// An EventSink that thins events with an EventCoalescer against the steady
// clock and hands every surviving event to `deliver`, in emission order. A
// held-back Downloading event is delivered by the sink's own flusher thread
// once its interval has passed, or by flush(), or when the sink is destroyed.
//
// `deliver` is called with the sink's lock held, so the order of deliveries is
// the order of emits across all threads; it must be quick (write a line, queue
// a script) and must not call back into the sink. It runs on an emitting
// thread or on the flusher thread.
// Thread: emit(), flush() and holding() from any thread. The flusher is a
// std::jthread owned by the sink: the destructor stops and joins it, then
// delivers what is still held back, so no delivery happens after it returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "events/event_coalescer.h"
#include "events/events.h"

namespace larkwell::events {

class CoalescingSink final : public EventSink {
public:
    using Deliver = std::function<bool(const Event& event)>;

    explicit CoalescingSink(Deliver deliver, EventCoalescer::Clock::duration interval = COALESCING_INTERVAL);
    ~CoalescingSink() override;
    CoalescingSink(const CoalescingSink&) = delete;
    CoalescingSink& operator=(const CoalescingSink&) = delete;

    // False when `deliver` refused one of the events delivered now.
    bool emit(const Event& event) override;
    // Delivers a held-back event now.
    void flush();
    // Whether a Downloading event is held back.
    bool holding() const;

private:
    bool deliver_locked(EventCoalescer::Outcome outcome);
    void flusher(std::stop_token stop);

    Deliver deliver_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    EventCoalescer coalescer_;
    std::jthread flusher_;  // last: started once everything it uses exists
};

}  // namespace larkwell::events
