// Label lookup, Content-Type charset, BOM sniffing and the Unicode decoders;
// legacy encodings are handed to iconv (encoding_iconv.cpp).
#include "net/encoding.h"

#include <algorithm>
#include <cstdint>

#include "core/ascii.h"
#include "core/text.h"
#include "core/utf8.h"
#include "net/encoding_iconv.h"
#include "net/encoding_labels.h"
#include "net/encoding_media_type.h"
#include "net/unicode.h"

namespace larkwell::net {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The Encoding Standard's shared UTF-16 decoder.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<std::uint16_t> lead_surrogate;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        auto unit = static_cast<std::uint16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
        if (lead_surrogate) {
            std::uint16_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            out += REPLACEMENT_CHARACTER;  // and the unit is processed on its own below
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += REPLACEMENT_CHARACTER;
        } else {
            append_utf8(out, unit);
        }
    }
    // A dangling byte or lead surrogate at the end is one error.
    if (i < bytes.size() || lead_surrogate) out += REPLACEMENT_CHARACTER;
    return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + (b - 0x80));
    }
    return out;
}

}  // namespace

std::optional<std::string> encoding_for_label(std::string_view label) {
    const std::string key = to_ascii_lower(trim(label, ASCII_WHITESPACE));
    const auto& table = encoding_detail::ENCODING_LABELS;
    auto it = std::lower_bound(std::begin(table), std::end(table), key,
                               [](const auto& entry, const std::string& k) { return entry.label < k; });
    if (it == std::end(table) || it->label != key) return std::nullopt;
    return std::string(it->name);
}

std::optional<std::string> charset_from_content_type(std::string_view content_type) {
    auto media_type = encoding_detail::parse_media_type(content_type);
    if (!media_type) return std::nullopt;
    auto it = media_type->parameters.find("charset");
    if (it == media_type->parameters.end()) return std::nullopt;
    return it->second;
}

std::string decode(std::string_view bytes, std::string_view fallback_encoding) {
    std::string_view encoding = fallback_encoding;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = "utf-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = "utf-16be";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = "utf-16le";
        bytes.remove_prefix(2);
    }

    if (encoding == "utf-16le") return decode_utf16(bytes, false);
    if (encoding == "utf-16be") return decode_utf16(bytes, true);
    if (encoding == "replacement") return bytes.empty() ? "" : std::string(REPLACEMENT_CHARACTER);
    if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
    if (encoding != "utf-8" && encoding_for_label(encoding) == encoding) {
        std::string out;
        if (encoding_detail::decode_with_iconv(bytes, encoding, out)) return out;
    }
    // UTF-8, and any name without a decoder here.
    return replace_invalid_utf8(bytes);
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    std::optional<std::string> encoding;
    if (auto charset = charset_from_content_type(content_type)) encoding = encoding_for_label(*charset);
    return decode(bytes, encoding.value_or("utf-8"));
}

}  // namespace larkwell::net
