// ASCII case folding for protocol text: header names, URL schemes and hosts,
// media types, "bytes" units. Only 'A'..'Z' change; every other byte (UTF-8
// included) passes through untouched, whatever the C locale says, which is
// why std::tolower is not used for these.
// Thread: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace larkwell {

// 'A'..'Z' to 'a'..'z'; any other byte unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with ascii_lower() applied to every byte.
std::string to_ascii_lower(std::string_view text);

// True when `a` and `b` have the same length and equal bytes after ascii_lower().
bool iequals(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, compared as by iequals().
bool istarts_with(std::string_view text, std::string_view prefix);

}  // namespace larkwell
