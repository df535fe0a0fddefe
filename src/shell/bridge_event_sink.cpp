/*
 * Turns events into page scripts. The CoalescingSink decides which events survive and when, and
 * its callback wraps each one in an emit script passed to post_.
 */
#include "shell/bridge_event_sink.h"

#include <utility>

#include "events/event_json.h"
#include "shell/bridge_protocol.h"

namespace larkwell::shell {

// post_ is initialised before events_ because events_'s callback calls post_, possibly from the
// flusher thread as soon as it exists.
BridgeEventSink::BridgeEventSink(Post post, events::EventCoalescer::Clock::duration interval)
    : post_(std::move(post)),
      events_(
          [this](const events::Event& event) {
              return post_(event_script(events::event_name(event), events::payload_json(event)));
          },
          interval) {}

bool BridgeEventSink::emit(const events::Event& event) { return events_.emit(event); }

}  // namespace larkwell::shell
