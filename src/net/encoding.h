// Text decoding by the WHATWG Encoding Standard, into UTF-8.
// Thread: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkwell::net {

// The canonical encoding name for a label ("latin1" -> "windows-1252"), after
// trimming ASCII white space and ASCII case-folding; nullopt for an unknown
// label.
std::optional<std::string> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, or nullopt when the header is
// unparsable or has none.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The Encoding Standard's "decode": a BOM (UTF-8, UTF-16LE, UTF-16BE) wins and
// is removed; otherwise `fallback_encoding` (a canonical name) is used.
// Malformed input becomes U+FFFD. Returns UTF-8.
std::string decode(std::string_view bytes, std::string_view fallback_encoding);

// Decodes a response body: BOM first, else the Content-Type charset label,
// else UTF-8 (also for a missing header or an unknown label).
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace larkwell::net
