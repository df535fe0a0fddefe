#include "shell/bridge_event_sink.h"

#include <utility>

#include "shell/bridge_protocol.h"

namespace larkwell::shell {

BridgeEventSink::BridgeEventSink(Post post, ScheduleFlush schedule_flush, EventCoalescer::Clock::duration interval)
    : coalescer_(interval), post_(std::move(post)), schedule_flush_(std::move(schedule_flush)) {}

bool BridgeEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    const auto now = EventCoalescer::Clock::now();
    return deliver(coalescer_.push(BridgeEvent{std::string(event), payload}, now), now);
}

void BridgeEventSink::flush() {
    std::lock_guard lock(mutex_);
    const auto now = EventCoalescer::Clock::now();
    deliver(coalescer_.flush(now), now);
}

bool BridgeEventSink::deliver(EventCoalescer::Outcome outcome, EventCoalescer::Clock::time_point now) {
    bool ok = true;
    for (const auto& event : outcome.deliver) ok = post_(event_script(event.name, event.payload)) && ok;
    if (outcome.flush_at) {
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*outcome.flush_at - now);
        schedule_flush_(delay < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : delay);
    }
    return ok;
}

}  // namespace larkwell::shell
