// UTF-8 helpers shared by the URL parser and the text decoder.
// Thread: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace larkwell::net {

bool is_ascii(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace larkwell::net
