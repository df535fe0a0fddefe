#include "shell/js_escape.h"

#include <cstdint>
#include <fmt/format.h>

namespace larkwell::shell {

namespace {

// Decodes one UTF-8 sequence at `i`; advances `i`. Invalid input yields U+FFFD
// and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

void append_unit(std::string& out, std::uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x10000) {
        append_unit(out, static_cast<std::uint32_t>(cp));
    } else {
        const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
        append_unit(out, 0xD800 + (v >> 10));
        append_unit(out, 0xDC00 + (v & 0x3FF));
    }
}

// Escapes the characters that a JSON text may hold but that must not appear
// raw in a script: non-ASCII (covers U+2028/U+2029) and "<".
std::string harden_json_text(const std::string& json_text) {
    std::string out;
    out.reserve(json_text.size());
    std::size_t i = 0;
    while (i < json_text.size()) {
        const char32_t cp = next_code_point(json_text, i);
        if (cp == '<') {
            out += "\\u003c";  // only ever inside a string in a JSON text
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else {
            append_code_point(out, cp);
        }
    }
    return out;
}

template <typename Json>
std::string literal_of(const Json& value) {
    // ensure_ascii=false keeps the UTF-8 for harden_json_text; invalid UTF-8
    // in a string becomes U+FFFD instead of throwing.
    return harden_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string to_js_string(std::string_view text) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        default:
            if (cp >= 0x20 && cp < 0x7F) {
                out += static_cast<char>(cp);
            } else {
                append_code_point(out, cp);
            }
        }
    }
    out += '\'';
    return out;
}

std::string to_js_literal(const nlohmann::json& value) { return literal_of(value); }
std::string to_js_literal(const nlohmann::ordered_json& value) { return literal_of(value); }

std::string tracer_navigation_script(std::string_view url) {
    return "window.location.replace(" + to_js_string(url) + ")";
}

}  // namespace larkwell::shell
