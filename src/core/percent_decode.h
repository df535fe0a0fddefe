// Percent-decoding, the URL Standard's form: every "%" followed by two hex
// digits (either case) becomes that byte; any other "%" stays as written. No
// "+" to space, no UTF-8 check: the result is bytes, and callers that need
// text validate or replace it themselves.
// Used by the URL host parser and the page bundle's request paths; it lives in
// the core because the bundle library links only the core and zlib.
// Thread: pure function.
#pragma once

#include <string>
#include <string_view>

namespace larkwell {

std::string percent_decode(std::string_view input);

}  // namespace larkwell
