// The wire format between the injected page script (bridge.js) and the shell.
//
// Page -> shell: one message per call, posted to the script message handler
// "larkwell" as the JSON text {"id": <non-negative integer>, "command": <text>,
// "args": <object, optional>}. Window operations travel the same way under the
// reserved command names below; they are handled by the window, not by the
// command table.
// Shell -> page: scripts run in the page that call the injected script's
// internal object window.__LARKWELL_IPC__:
//   resolve(id, true, value) / resolve(id, false, "error text")
//   emit("event name", payload)
// Thread: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/command_table.h"

namespace larkwell::shell {

inline constexpr std::string_view MESSAGE_HANDLER = "larkwell";
// Window operations of the page's own window.
inline constexpr std::string_view SET_SIZE_COMMAND = "window:set_size";  // args {"width","height"}
inline constexpr std::string_view SHOW_COMMAND = "window:show";          // args {}
// Event sent to the page when the user asks to close "main" (the close is cancelled).
inline constexpr std::string_view CLOSE_REQUESTED_EVENT = "window:close_requested";

struct Call {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// Errors: "malformed call: <reason>" for anything but the format above.
Result<Call> parse_call(std::string_view message);

std::string reply_script(std::uint64_t id, const CommandResult& result);
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

struct WindowSize {
    int width = 0;
    int height = 0;
};
// Positive integral sizes up to 10000 (the page's logical pixels).
Result<WindowSize> parse_set_size(const nlohmann::json& args);

}  // namespace larkwell::shell
