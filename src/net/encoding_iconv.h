// The legacy (non-Unicode) decoders of the Encoding Standard, on top of
// glibc's iconv. Output is UTF-8; undecodable bytes become U+FFFD.
// Thread: pure function; each call opens its own converter.
#pragma once

#include <string>
#include <string_view>

namespace larkwell::net::encoding_detail {

// Appends to `out` the decoding of `bytes` in the encoding with the canonical
// name `name` (one of the Encoding Standard's legacy single- or multi-byte
// encodings). Returns false, appending nothing, when iconv has no converter.
bool decode_with_iconv(std::string_view bytes, std::string_view name, std::string& out);

}  // namespace larkwell::net::encoding_detail
