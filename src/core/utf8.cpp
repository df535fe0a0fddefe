/*
 * Splits bytes into sequences with next_sequence, which checks each lead byte's continuation
 * range. is_valid_utf8 stops at the first bad sequence; replace_invalid_utf8 copies good ones and
 * writes one U+FFFD per bad one.
 */
#include "core/utf8.h"

#include <cstddef>

namespace larkwell {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // bytes it covers, at least 1
    bool valid;          // false: `length` is the maximal ill-formed subpart
};

// The sequence that starts at bytes[at] (at < bytes.size()).
Sequence next_sequence(std::string_view bytes, std::size_t at) {
    auto b = static_cast<unsigned char>(bytes[at]);
    if (b < 0x80) return {1, true};
    std::size_t need = 0;
    // Only the first continuation byte gets the narrowed range; the loop resets it to 80-BF after
    // that byte. E0 80 stops at 80, below A0, giving length 1.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the next byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        // Bytes 80-C1 and F5-FF cannot start a sequence, so each one is a bad sequence on its own.
        return {1, false};
    }
    std::size_t j = at + 1;
    std::size_t got = 0;
    while (got < need && j < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[j]);
        if (c < lo || c > hi) break;
        lo = 0x80;
        hi = 0xBF;
        ++j;
        ++got;
    }
    // A cut-off sequence covers its lead and the good continuations before the break: E2 82 41
    // gives length 2, invalid, and 41 is read next.
    return {j - at, got == need};
}

bool is_ascii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Sequence s = next_sequence(bytes, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    // All-ASCII input is copied whole, without the per-sequence walk.
    if (is_ascii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Sequence s = next_sequence(bytes, i);
        if (s.valid)
            out.append(bytes.substr(i, s.length));
        else
            out += REPLACEMENT;
        i += s.length;
    }
    return out;
}

}  // namespace larkwell
