// The one place where events become JSON, for the two places they leave the
// process: the shell's bridge (a script run in the page) and the silent mode
// (one line on the output). The text must not change: pages and scripts read
// it.
// Thread: pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "events/events.h"

namespace larkwell::events {

// "install_state_changed": {"state":…,"role":…,"progress":…,"total_bytes":…}
// in that order, null for an absent value and for a non-finite progress.
// "install_finished": {"error":…,"message":…} in that order.
nlohmann::ordered_json payload_json(const Event& event);

}  // namespace larkwell::events
