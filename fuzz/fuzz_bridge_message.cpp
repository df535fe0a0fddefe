// Any bytes as a message from the page: a Call or an error, never a crash.
// A decoded call's reply script must be a single, valid-looking script line
// with no raw line separator that could end the JS string early.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/bridge_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    auto call = larkwell::shell::parse_call(message);
    if (!call) return 0;
    (void)larkwell::shell::parse_set_size(call->args);
    auto script = larkwell::shell::reply_script(call->id, larkwell::Result<nlohmann::json>(call->args));
    for (char c : script)
        if (c == '\n' || c == '\r') __builtin_trap();
    if (script.find("\xE2\x80\xA8") != std::string::npos || script.find("\xE2\x80\xA9") != std::string::npos)
        __builtin_trap();
    return 0;
}
