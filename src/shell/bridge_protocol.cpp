/*
 * Encodes and decodes the page bridge's messages. parse_call validates an incoming JSON call,
 * reply_script and event_script build the JavaScript that answers or notifies the page, and
 * parse_set_size checks requested window sizes.
 */
#include "shell/bridge_protocol.h"

#include <cmath>

#include "shell/js_escape.h"

namespace larkwell::shell {

Result<Call> parse_call(std::string_view message) {
    const auto json = nlohmann::json::parse(message, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return fail("malformed call: not a JSON object");
    const auto id = json.find("id");
    // is_number_unsigned rejects negative and fractional ids, so -1 or 1.5 makes the call
    // malformed.
    if (id == json.end() || !id->is_number_unsigned()) return fail("malformed call: no id");
    const auto command = json.find("command");
    if (command == json.end() || !command->is_string()) return fail("malformed call: no command");
    Call call;
    call.id = id->get<std::uint64_t>();
    call.command = command->get<std::string>();
    // A missing or null args leaves the default empty object. Any other JSON value, array or text
    // included, is kept as given.
    if (const auto args = json.find("args"); args != json.end() && !args->is_null()) call.args = *args;
    return call;
}

std::string reply_script(std::uint64_t id, const CommandResult& result) {
    const std::string value = result ? to_js_literal(*result) : to_js_string(result.error().message);
    return "window.__LARKWELL_IPC__.resolve(" + std::to_string(id) + (result ? ", true, " : ", false, ") + value + ")";
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    return "window.__LARKWELL_IPC__.emit(" + to_js_string(event) + ", " + to_js_literal(payload) + ")";
}

Result<WindowSize> parse_set_size(const nlohmann::json& args) {
    WindowSize size;
    for (auto [key, out] : {std::pair{"width", &size.width}, std::pair{"height", &size.height}}) {
        // When args is not an object, both keys count as missing, so the error names width.
        const auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end() || !it->is_number()) return fail(std::string("invalid size: ") + key);
        const double value = it->get<double>();
        // The range is checked before rounding to nearest. 0.9 and 10000.2 are rejected, while
        // 799.6 becomes 800.
        if (!std::isfinite(value) || value < 1 || value > 10000) return fail(std::string("invalid size: ") + key);
        *out = static_cast<int>(std::lround(value));
    }
    return size;
}

}  // namespace larkwell::shell
