// Small pieces of protocol and file text handling: trimming white space, hex
// digits and whole-text integers. Byte for byte and locale-free (UTF-8 passes
// through untouched); the trimming functions return views into their input.
// Thread: pure functions.
#pragma once

#include <charconv>
#include <concepts>
#include <expected>
#include <string_view>
#include <system_error>

namespace larkwell {

// HTTP's white space, also what ends a line of a program's output.
inline constexpr std::string_view HTTP_WHITESPACE = " \t\r\n";
// The Encoding and URL Standards' ASCII white space.
inline constexpr std::string_view ASCII_WHITESPACE = "\t\n\f\r ";

// `text` without the bytes of `space` at its start and end.
constexpr std::string_view trim(std::string_view text, std::string_view space = HTTP_WHITESPACE) {
    while (!text.empty() && space.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && space.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// `text` without the bytes of `space` at its end.
constexpr std::string_view trim_end(std::string_view text, std::string_view space = HTTP_WHITESPACE) {
    while (!text.empty() && space.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// The value of the hex digit `c` ('0'-'9', 'a'-'f', 'A'-'F'), or -1 when it
// is none.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` as an integer in `base` when the whole text is one (std::from_chars'
// rules: no '+', no prefix, a '-' only for a signed T); else
// std::errc::invalid_argument, or std::errc::result_out_of_range for digits
// that do not fit T.
template <std::integral T>
[[nodiscard]] std::expected<T, std::errc> parse_integer(std::string_view text, int base = 10) {
    T value{};
    const char* const end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc()) return std::unexpected(ec);
    if (stop != end) return std::unexpected(std::errc::invalid_argument);
    return value;
}

}  // namespace larkwell
