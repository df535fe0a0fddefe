// Parsing a Content-Type value as a MIME type (type/subtype; parameters), as
// the MIME Sniffing Standard does: case-insensitive names, quoted values with
// backslash escapes, HTTP white space trimmed, the first of duplicate
// parameters kept, invalid parameters skipped.
// Thread: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace larkwell::net::encoding_detail {

struct MediaType {
    std::string type;                               // lower-case
    std::string subtype;                            // lower-case
    std::map<std::string, std::string> parameters;  // names lower-case; values as written
};

// nullopt when the value is not a MIME type (no "/", empty or non-token type).
std::optional<MediaType> parse_media_type(std::string_view value);

}  // namespace larkwell::net::encoding_detail
