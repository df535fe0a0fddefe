/*
 * Decides, byte by byte, whether a URL component must be percent-encoded, and writes the encoded
 * form. in_encode_set builds each set on top of a smaller one: PATH is inside USERINFO, which is
 * inside COMPONENT. percent_encode_append asks it once for each input byte.
 */
#include "net/url_percent.h"

namespace larkwell::net::url_detail {

bool in_encode_set(unsigned char b, EncodeSet set) {
    // Bytes below space and above '~' belong to every set, so C0_CONTROL adds nothing to them. A
    // multi-byte UTF-8 character is therefore encoded one byte at a time.
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0_CONTROL: return false;
    case EncodeSet::FRAGMENT: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::QUERY: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SPECIAL_QUERY: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::PATH:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::USERINFO:
        return in_encode_set(b, EncodeSet::PATH) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
               (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::COMPONENT:
        return in_encode_set(b, EncodeSet::USERINFO) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    }
    return true;
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : input) {
        auto b = static_cast<unsigned char>(c);
        if (in_encode_set(b, set)) {
            out += '%';
            // The high nibble comes first: byte 0xE9 gives %E9, and a space (0x20) gives %20.
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += c;
        }
    }
}

}  // namespace larkwell::net::url_detail
