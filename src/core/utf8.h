// Well-formed UTF-8: checking it, and making it out of arbitrary bytes.
// Well-formed means what Unicode allows: no overlong forms, no surrogates,
// nothing past U+10FFFF, no lone or missing continuation bytes.
// Thread: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace larkwell {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD (the
// Encoding Standard's UTF-8 decoder without BOM handling); well-formed input
// comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace larkwell
