/*
 * Parses a media type string left to right with one shared cursor, `pos`, so each step starts
 * where the previous one stopped. The type must be a token followed by '/', and the subtype a
 * token ending at ';' or the end; otherwise the result is nullopt. Each parameter is a name, an
 * optional '=' and a quoted or bare value. It is kept only when its name is a token, every value
 * byte passes is_quoted_string_char and the name is new.
 */
#include "net/encoding_media_type.h"

#include <cstddef>

#include "core/ascii.h"
#include "core/text.h"

namespace larkwell::net::encoding_detail {

namespace {

bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

bool is_quoted_string_char(char c) {
    auto b = static_cast<unsigned char>(c);
    // Accepts tab, space through '~', and every byte from 0x80 up; other control bytes and DEL
    // fail.
    return b == '\t' || (b >= 0x20 && b <= 0x7E) || b >= 0x80;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view input) {
    input = trim(input, HTTP_WHITESPACE);

    std::size_t pos = 0;
    // Stops at the first char matching `stop`, or at the end, and leaves `pos` on that char, so
    // callers check pos < size before reading it.
    auto collect_until = [&](auto stop) {
        std::size_t start = pos;
        while (pos < input.size() && !stop(input[pos])) ++pos;
        return input.substr(start, pos - start);
    };

    std::string_view type = collect_until([](char c) { return c == '/'; });
    // pos at the end here means no '/' was found, as in "text".
    if (!is_token(type) || pos >= input.size()) return std::nullopt;
    ++pos;
    std::string_view subtype = trim_end(collect_until([](char c) { return c == ';'; }));
    if (!is_token(subtype)) return std::nullopt;

    MediaType result{to_ascii_lower(type), to_ascii_lower(subtype), {}};
    while (pos < input.size()) {
        ++pos;  // the ';'
        collect_until([](char c) { return !is_http_whitespace(c); });
        std::string name = to_ascii_lower(collect_until([](char c) { return c == ';' || c == '='; }));
        if (pos < input.size()) {
            // A name ended by ';' has no value, as in "a; foo; x=1", and is dropped.
            if (input[pos] == ';') continue;
            ++pos;  // the '='
        }
        if (pos >= input.size()) break;
        std::string value;
        if (input[pos] == '"') {
            ++pos;
            for (;;) {
                value += collect_until([](char c) { return c == '"' || c == '\\'; });
                if (pos >= input.size()) break;
                char quote_or_backslash = input[pos++];
                if (quote_or_backslash == '\\') {
                    if (pos >= input.size()) {
                        value += '\\';
                        break;
                    }
                    value += input[pos++];
                } else {
                    break;
                }
            }
            // Text after the closing quote is discarded: "a"x; keeps a.
            collect_until([](char c) { return c == ';'; });
        } else {
            value = std::string(trim_end(collect_until([](char c) { return c == ';'; })));
            // An empty bare value drops the parameter, while a quoted "" is kept as an empty
            // value.
            if (value.empty()) continue;
        }
        bool value_ok = true;
        for (char c : value) value_ok = value_ok && is_quoted_string_char(c);
        if (is_token(name) && value_ok && !result.parameters.contains(name)) {
            result.parameters.emplace(std::move(name), std::move(value));
        }
    }
    return result;
}

}  // namespace larkwell::net::encoding_detail
