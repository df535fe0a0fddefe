/*
 * Byte-level UTF-8 helpers: a test for pure ASCII, an encoder for one code point, and a repair
 * pass. The repair pass keeps each well-formed sequence and writes U+FFFD (EF BF BD) for each
 * malformed one. The URL parser runs every input through the repair pass first, so later code sees
 * well-formed UTF-8.
 */
#include "net/unicode.h"

#include <cstddef>

namespace larkwell::net {

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. The caller passes a scalar value.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string replace_invalid_utf8(std::string_view in) {
    // Pure ASCII is returned as is, without a scan for sequences.
    if (is_ascii(in)) return std::string(in);
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += in[i++];
            continue;
        }
        // Only C2–DF, E0–EF and F0–F4 may lead a sequence. C0, C1, F5–FF and stray continuation
        // bytes each become one U+FFFD.
        int need = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and
            // values above U+10FFFF (F4).
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < in.size()) {
            auto c = static_cast<unsigned char>(in[j]);
            if (c < lo || c > hi) break;
            // Only the first continuation byte has a narrowed range; the rest take the full 80–BF.
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(in.substr(i, j - i));
        } else {
            // A truncated or broken sequence becomes one U+FFFD. i moves to the byte that broke
            // it, so that byte is examined again. For example, E2 82 41 gives U+FFFD and then "A".
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

}  // namespace larkwell::net
