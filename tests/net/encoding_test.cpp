// Decoding response bodies: labels, the Content-Type charset, byte-order marks,
// the replacement rules of the Unicode decoders, and two legacy encodings.
#include "net/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "support/paths.h"

namespace larkwell::net {
namespace {

using namespace std::string_literals;

// The UTF-8 bytes of U+FFFD, the replacement character, which every decoder here emits for bad
// input.
const std::string FFFD = "\xEF\xBF\xBD";

// Reads the label table from the test data (groups, then encodings, then labels). Every label must
// resolve to its encoding's name.
TEST(EncodingLabels, KnowsEveryLabelOfTheStandardsTable) {
    auto path = larkwell::testing::data_dir() / "encoding/encodings.json";
    auto data = nlohmann::json::parse(larkwell::testing::read_file(path));
    int labels = 0;
    for (const auto& group : data) {
        for (const auto& encoding : group["encodings"]) {
            for (const auto& label : encoding["labels"]) {
                ++labels;
                EXPECT_EQ(encoding_for_label(label.get<std::string>()), encoding["name"].get<std::string>()) << label;
            }
        }
    }
    // Guards against a vacuous pass: an empty or truncated table file would run no EXPECT above.
    EXPECT_GT(labels, 200);
}

TEST(EncodingLabels, MatchesTrimmedAndCaseFoldedAndRefusesTheRest) {
    // Leading and trailing space, tab, LF, FF and CR are trimmed, and case is ignored. Vertical
    // tab and inner text are not tolerated. "replacement" is the name an unsupported label such as
    // ISO-2022-KR maps to, but it is not itself a label.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {" \t UTF8 \n\f\r", "utf-8"},  {"Latin1", "windows-1252"},
        {"US-ASCII", "windows-1252"},  {"ISO-8859-1", "windows-1252"},
        {"Shift_JIS", "shift_jis"},    {"GB2312", "gbk"},
        {"utf-16", "utf-16le"},        {"ISO-2022-KR", "replacement"},
        {"utf-7", std::nullopt},       {"", std::nullopt},
        {"utf-8 x", std::nullopt},     {"\vutf-8", std::nullopt},  // vertical tab is not ASCII white space
        {"replacement", std::nullopt},
    };
    for (const auto& [label, expected] : cases) {
        EXPECT_EQ(encoding_for_label(label), expected) << "<" << label << ">";
    }
}

TEST(ContentTypeCharset, ParsesTheMediaTypeWithQuotesCaseAndWhitespace) {
    // The first charset parameter wins. A quoted value takes backslash escapes, and an
    // unterminated quote runs to the end. A space before '=', an empty value or an invalid media
    // type yields nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"text/yaml; charset=UTF-8", "UTF-8"},
        {"  Text/YAML ;CHARSET=gbk  ", "gbk"},
        {"text/plain;charset=\"shift_jis\"", "shift_jis"},
        {"text/plain;charset=\"a\\\"b\";x=y", "a\"b"},
        {"text/plain;charset=\"utf-8", "utf-8"},
        {"text/plain; foo=bar; charset=gbk; charset=utf-8", "gbk"},
        {"text/plain; charset =utf-8", std::nullopt},
        {"text/plain;charset=", std::nullopt},
        {"text/plain;charset", std::nullopt},
        {"text/plain", std::nullopt},
        {"", std::nullopt},
        {"nonsense; charset=utf-8", std::nullopt},
        {"/plain; charset=utf-8", std::nullopt},
        {"te xt/plain; charset=utf-8", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(charset_from_content_type(value), expected) << "<" << value << ">";
    }
}

TEST(DecodeBody, AByteOrderMarkWinsOverTheHeaderAndIsRemoved) {
    // FF FE marks UTF-16LE. Each ASCII letter is followed by a zero byte, and the final unit
    // 0x00E9 comes out as the UTF-8 bytes C3 A9.
    const std::string utf16le =
        "\xFF\xFE"
        "v\0e\0r\0:\0 \0\xE9\0"s;
    const std::string utf16be =
        "\xFE\xFF"
        "\0v\0e\0r\0:\0 \0\xE9"s;
    EXPECT_EQ(decode_body(utf16le, "text/yaml; charset=utf-8"), "ver: \xC3\xA9");
    EXPECT_EQ(decode_body(utf16be, "application/x-yaml; charset=windows-1252"), "ver: \xC3\xA9");
    EXPECT_EQ(decode_body("\xEF\xBB\xBFver: 1", "text/yaml; charset=shift_jis"), "ver: 1");
    // Only the first UTF-8 byte-order mark is stripped; the second stays as content.
    EXPECT_EQ(decode_body("\xEF\xBB\xBF\xEF\xBB\xBFx", ""), "\xEF\xBB\xBFx");  // only one BOM goes
}

TEST(DecodeBody, UsesUtf8WhenTheCharsetIsMissingUnknownOrUnparsable) {
    // 0xFF can never appear in UTF-8, so it turns into one replacement character, while the valid
    // two-byte sequence before it is kept.
    const std::string text = "caf\xC3\xA9 \xFF";
    const std::string expected = "caf\xC3\xA9 " + FFFD;
    EXPECT_EQ(decode_body(text, ""), expected);
    EXPECT_EQ(decode_body(text, "text/yaml"), expected);
    EXPECT_EQ(decode_body(text, "text/yaml; charset=klingon"), expected);
    EXPECT_EQ(decode_body(text, "garbage"), expected);
}

TEST(DecodeBody, DecodesLegacyEncodingsNamedByTheHeader) {
    // latin1 resolves to windows-1252 (see the label test above), so bytes 0x80 to 0x9F follow
    // that table rather than passing through unchanged.
    EXPECT_EQ(decode_body("caf\xE9 \x80 \x81", "text/plain; charset=latin1"), "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81");
    EXPECT_EQ(decode_body("\x93\xFA\x96\x7B\\~", "text/plain; charset=Shift_JIS"), "\xE6\x97\xA5\xE6\x9C\xAC\\~");
    EXPECT_EQ(decode_body("\xC4\xE3\xBA\xC3", "text/plain; charset=gb2312"), "\xE4\xBD\xA0\xE5\xA5\xBD");
    // A Shift_JIS lead byte with nothing after it decodes to a single replacement character.
    EXPECT_EQ(decode_body("\x82", "text/plain; charset=shift_jis"), FFFD);  // truncated pair
}

TEST(DecodeBody, TheReplacementEncodingYieldsOneReplacementCharacter) {
    // Any non-empty input in the replacement encoding collapses to exactly one U+FFFD; empty input
    // stays empty.
    EXPECT_EQ(decode_body("anything at all", "text/plain; charset=iso-2022-kr"), FFFD);
    EXPECT_EQ(decode_body("", "text/plain; charset=iso-2022-kr"), "");
}

TEST(Decode, ReplacesEachMaximalSubpartOfMalformedUtf8) {
    // Each truncated but valid prefix is one error. Bytes that can never start or continue the
    // sequence fail one by one: C0 is never a lead, E0 needs A0 to BF next, ED needs 80 to 9F, and
    // F4 needs 80 to 8F. In the mixed case, F1 80 80 is cut short by E1, E1 80 by C2, and C2 by
    // "b", giving three replacements.
    const std::pair<std::string, std::string> cases[] = {
        {"\xC3", FFFD},
        {"\xE2\x82", FFFD},
        {"\xE2\x82"
         "A",
         FFFD + "A"},
        {"\xF0\x9F\x98", FFFD},
        {"\xC0\xAF", FFFD + FFFD},                        // overlong
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},             // overlong
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\x80\xBF", FFFD + FFFD},
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b",
         "a" + FFFD + FFFD + FFFD + "b"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(decode(bytes, "utf-8"), expected);
    }
}

TEST(Decode, ReplacesBrokenUtf16Units) {
    // Bytes are little-endian units: 3D D8 is the lead D83D and 00 DE is the trail DE00. Together
    // they make U+1F600, written as F0 9F 98 80.
    const std::pair<std::string, std::string> cases[] = {
        {"\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"\x3D\xD8"
         "A\0"s,
         FFFD + "A"},  // lead surrogate, then a plain unit
        {"\x00\xDE"
         "A\0"s,
         FFFD + "A"},                  // lone trail surrogate
        {"A\0\x3D\xD8"s, "A" + FFFD},  // lead surrogate at the end
        {"A\0B"s, "A" + FFFD},         // odd byte at the end
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(decode(bytes, "utf-16le"), expected);
    }
}

TEST(Decode, MapsXUserDefinedHighBytesToThePrivateUseArea) {
    // ASCII passes through, while a high byte b maps to U+F780 + (b - 0x80). So 0x80 becomes
    // U+F780 (EF 9E 80) and 0xFF becomes U+F7FF (EF 9F BF).
    EXPECT_EQ(decode("a\x80\xFF", "x-user-defined"), "a\xEF\x9E\x80\xEF\x9F\xBF");
}

}  // namespace
}  // namespace larkwell::net
