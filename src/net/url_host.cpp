#include "net/url_host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "core/ascii.h"
#include "core/percent_decode.h"
#include "core/text.h"
#include "core/utf8.h"
#include "net/unicode.h"
#include "net/url_percent.h"

namespace larkwell::net::url_detail {

namespace {

// Bytes that delimit parts of a URL and so may not appear in any host; domains are checked against
// the wider set below.
bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

// Adds C0 controls, '%' and DEL, so a domain that percent-decodes to one of these, such as
// "a%25b", is refused after IDNA.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Always returns at least one part, which callers rely on when they use back(): "a..b" gives "a",
// "", "b" and "a." gives "a", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Once a value passes the 64-bit maximum it stays there. That is still above every IPv4 limit, so
// the host is refused.
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// The IPv4 number parser; large values saturate (they are refused anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // A "0x" or "0X" prefix selects hex, and any other leading '0' followed by more characters
    // selects octal ("010" is 8). "0" alone stays decimal, and "0x" alone parses as 0 because no
    // digits follow.
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(hex_digit_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // value * radix + digit fits only if value <= (max - digit) / radix, so this tests for
        // overflow before multiplying.
        if (value > (SATURATED - digit) / radix) {
            value = SATURATED;
        } else {
            value = value * radix + digit;
        }
    }
    return value;
}

// Decides whether the host must be treated as IPv4. One trailing empty label is dropped, so
// "1.2.3.4." checks "4". An all-digit last label counts at once, and otherwise the label counts if
// it parses as a hex or octal number, such as "0x1f".
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    // One trailing dot is allowed, matching ends_in_a_number; an empty part anywhere else fails in
    // parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// compress records the piece index where "::" appeared. The pieces parsed after it are moved to
// the end of the address once parsing stops. A leading ':' must be part of "::".
std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Reads up to four hex digits; a fifth is not consumed and is then refused by the final
        // else branch.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 0x10 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece_index)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing ':' is refused.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // For "1::2", the pieces are [1, 2] with compress 1 and piece_index 2, so one swap moves the 2
    // into piece 7, giving 1:0:0:0:0:0:0:2.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece_index)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // At index 0 no colon precedes the run, so "::" is written. Elsewhere the previous
            // piece already added ':', so one more makes "::". A run ending at piece 7 ends the
            // loop, so "1::" serialises as "[1::]".
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        unsigned v = address[static_cast<std::size_t>(i)];
        bool started = false;
        // Leading zero digits are dropped, but shift 0 always writes one digit, so a zero piece
        // prints as "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 0xF;
            if (d || started || shift == 0) {
                out += HEX[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Opaque hosts get no IDNA or percent-decoding. They are only screened for forbidden bytes and
// encoded with the C0 control set.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string out;
    percent_encode_append(out, input, EncodeSet::C0_CONTROL);
    return out;
}

// Releases the buffer libidn2 allocates on every return path of label_to_ascii, including
// failures.
struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// One label through libidn2's UTS #46 processing.
std::optional<std::string> label_to_ascii(const std::string& label) {
    char* raw = nullptr;
    // Input is NFC-normalised before the UTS #46 mapping. A nonzero return code or a null output
    // refuses the label.
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), reinterpret_cast<uint8_t**>(&raw),
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, Idn2Free> owned(raw);
    if (rc != IDN2_OK || !raw) return std::nullopt;
    return to_ascii_lower(raw);
}

}  // namespace

// Each alternate full stop is three UTF-8 bytes: the i += 2 plus the loop's ++i step past all
// three.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // The ideographic and fullwidth full stops separate labels like ".".
    std::string text;
    text.reserve(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        std::string_view rest = domain.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
            text += '.';
            i += 2;
            continue;
        }
        text += domain[i];
    }
    // Labels are converted one by one: plain ASCII labels are only lower-cased
    // (all UTS #46 does to them with these options), the rest go to libidn2.
    std::string result;
    bool first = true;
    for (auto label : split_dots(text)) {
        if (!first) result += '.';
        first = false;
        bool label_ascii = true;
        for (char c : label) label_ascii = label_ascii && static_cast<unsigned char>(c) < 0x80;
        std::string lowered;
        if (label_ascii) {
            lowered = to_ascii_lower(label);
            // Labels beginning with "xn--" still go to libidn2 so that their Punycode is checked.
            if (!lowered.starts_with("xn--")) {
                result += lowered;
                continue;
            }
        }
        auto converted = label_to_ascii(label_ascii ? lowered : std::string(label));
        if (!converted) return std::nullopt;
        result += *converted;
    }
    // An empty domain, such as one from empty input, is refused. A trailing dot is kept, so "a."
    // stays "a.".
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(input);
    std::string domain = replace_invalid_utf8(percent_decode(input));
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return ascii_domain;
}

}  // namespace larkwell::net::url_detail
