// The EventSink that the install command writes to: it thins Downloading
// events (EventCoalescer) and hands every surviving event, as a page script, to
// `post` in emission order. `post` is called with the sink's lock held, so the
// order of posts is the order of emits across all threads; it must only queue
// (the shell queues the script onto the event loop). `schedule_flush(delay)`
// asks for a call of flush() after `delay` (also called under the lock; it
// must only queue).
// Thread: emit() from any thread; flush() from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "install/events.h"
#include "shell/event_coalescer.h"

namespace larkwell::shell {

class BridgeEventSink final : public install::EventSink {
public:
    using Post = std::function<bool(std::string script)>;
    using ScheduleFlush = std::function<void(std::chrono::milliseconds delay)>;

    BridgeEventSink(Post post, ScheduleFlush schedule_flush,
                    EventCoalescer::Clock::duration interval = std::chrono::milliseconds(50));

    bool emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void flush();

private:
    bool deliver(EventCoalescer::Outcome outcome, EventCoalescer::Clock::time_point now);

    std::mutex mutex_;
    EventCoalescer coalescer_;
    Post post_;
    ScheduleFlush schedule_flush_;
};

}  // namespace larkwell::shell
