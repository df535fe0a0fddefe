// The text of bridge.js, compiled in (generated at build time from
// src/shell/bridge.js by EmbedText.cmake).
#pragma once

#include <string_view>

namespace larkwell::shell {

extern const std::string_view BRIDGE_SCRIPT;

}  // namespace larkwell::shell
