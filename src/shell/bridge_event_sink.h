// The EventSink that the install command writes to: it thins Downloading
// events (install::CoalescingSink) and hands every surviving event, as a page
// script, to `post` in emission order. `post` is called with the sink's lock
// held, so the order of posts is the order of emits across all threads; it
// must only queue (the shell queues the script onto the event loop). A
// held-back event is posted from the sink's own flusher thread, which the
// sink joins when it is destroyed.
// Thread: emit() from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "events/coalescing_sink.h"
#include "events/events.h"

namespace larkwell::shell {

class BridgeEventSink final : public events::EventSink {
public:
    using Post = std::function<bool(std::string script)>;

    explicit BridgeEventSink(Post post, events::EventCoalescer::Clock::duration interval = events::COALESCING_INTERVAL);

    bool emit(const events::Event& event) override;

private:
    Post post_;
    events::CoalescingSink events_;  // last: its flusher posts through post_
};

}  // namespace larkwell::shell
