/*
 * Case folding and comparison for protocol text, done byte by byte and each built on
 * ascii_lower(), so only 'A'..'Z' ever change.
 */
#include "core/ascii.h"

namespace larkwell {

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so the loop never reads past either view.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace larkwell
