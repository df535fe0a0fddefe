#include "net/url_percent.h"

namespace larkwell::net::url_detail {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0_CONTROL:
        return false;
    case EncodeSet::FRAGMENT:
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::QUERY:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SPECIAL_QUERY:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::PATH:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
               b == '{' || b == '}';
    case EncodeSet::USERINFO:
        return in_encode_set(b, EncodeSet::PATH) || b == '/' || b == ':' || b == ';' || b == '=' ||
               b == '@' || (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::COMPONENT:
        return in_encode_set(b, EncodeSet::USERINFO) || (b >= '$' && b <= '&') || b == '+' ||
               b == ',';
    }
    return true;
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : input) {
        auto b = static_cast<unsigned char>(c);
        if (in_encode_set(b, set)) {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += c;
        }
    }
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size()) {
            int hi = hex_value(input[i + 1]);
            int lo = hex_value(input[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += input[i];
    }
    return out;
}

}  // namespace larkwell::net::url_detail
