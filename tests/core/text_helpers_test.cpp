// ASCII case folding, percent-decoding, trimming, hex digits and integers:
// protocol text compared or decoded byte for byte, whatever the locale, with
// UTF-8 passing through untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ascii.h"
#include "core/percent_decode.h"
#include "core/text.h"

namespace larkwell {
namespace {

char ascii_upper_for_test(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

TEST(AsciiCase, FoldsOnlyAsciiLettersAndComparesWholeTexts) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
        bool a_starts_with_b;
    };
    const Case cases[] = {
        {"Content-Range", "content-range", true, true},
        {"BYTES 0-1/2", "bytes", false, true},
        {"bytes", "bytes 0-1/2", false, false},
        {"", "", true, true},
        {"abc", "", false, true},
        // '@' and '[' sit beside 'A' and 'Z'; '`' and '{' beside 'a' and 'z'.
        {"@[", "`{", false, false},
        // É (C3 89) and é (C3 A9) are not ASCII: they stay different.
        {"\xC3\x89", "\xC3\xA9", false, false},
        {"HTTPS", "http", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
        EXPECT_EQ(istarts_with(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
    }
    EXPECT_EQ(to_ascii_lower("Text/HTML; Charset=UTF-8 \xC3\x89@[Z"), "text/html; charset=utf-8 \xC3\x89@[z");
    static_assert(ascii_lower('A') == 'a' && ascii_lower('Z') == 'z' && ascii_lower('@') == '@' &&
                  ascii_lower('[') == '[' && ascii_lower('\xC3') == '\xC3');
}

TEST(PercentDecode, DecodesEveryWellFormedEscapeAndLeavesTheRestAsWritten) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain/path", "plain/path"},
        {"Nunito%20Sans.ttf", "Nunito Sans.ttf"},
        {"%41%62%63", "Abc"},
        {"%e2%82%AC", "\xE2\x82\xAC"},  // both hex cases; UTF-8 bytes come out as bytes
        {"%00", std::string(1, '\0')},
        {"%ff", "\xFF"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},        // an escape cut off at the end
        {"%41", "A"},          // an escape that ends the text exactly
        {"%g1%1g", "%g1%1g"},  // not hex
        {"%%41", "%A"},        // the first % stays, the second starts an escape
        {"%2541", "%41"},      // decoded once, not repeatedly
        {"a+b", "a+b"},        // no form-encoding
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Trim, RemovesOnlyTheGivenBytesAndOnlyAtTheEnds) {
    struct Case {
        std::string_view in;
        std::string_view space;
        std::string_view trimmed;
        std::string_view trimmed_end;
    };
    const Case cases[] = {
        {" \tvalue\r\n", HTTP_WHITESPACE, "value", " \tvalue"},
        {"a b", HTTP_WHITESPACE, "a b", "a b"},  // inner white space stays
        {" \r\n\t", HTTP_WHITESPACE, "", ""},
        {"", HTTP_WHITESPACE, "", ""},
        {"\fx\v", HTTP_WHITESPACE, "\fx\v", "\fx\v"},  // not HTTP white space
        {"\fx\v ", ASCII_WHITESPACE, "x\v", "\fx\v"},
        {"\xC2\xA0x\xC2\xA0", HTTP_WHITESPACE, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in, c.space), c.trimmed) << c.in;
        EXPECT_EQ(trim_end(c.in, c.space), c.trimmed_end) << c.in;
    }
}

TEST(HexDigit, GivesTheValueOfEitherCaseAndMinusOneForAnythingElse) {
    const std::string_view digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(hex_digit_value(digits[static_cast<std::size_t>(i)]), i);
        EXPECT_EQ(hex_digit_value(ascii_upper_for_test(digits[static_cast<std::size_t>(i)])), i);
    }
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(ParseInteger, TakesOnlyAWholeTextOfDigitsThatFits) {
    EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551616"), std::unexpected(std::errc::result_out_of_range));
    EXPECT_EQ(parse_integer<std::uint64_t>("ff", 16), 255u);
    EXPECT_EQ(parse_integer<std::int64_t>("-12"), -12);
    for (std::string_view refused : {"", "+1", "-1", " 1", "1 ", "1x", "0x10"})
        EXPECT_EQ(parse_integer<std::uint64_t>(refused), std::unexpected(std::errc::invalid_argument)) << refused;
}

}  // namespace
}  // namespace larkwell
