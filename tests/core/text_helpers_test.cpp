// ASCII case folding and percent-decoding: protocol text compared or decoded
// byte for byte, whatever the locale, with UTF-8 passing through untouched.
#include <gtest/gtest.h>

#include <string>

#include "core/ascii.h"
#include "core/percent_decode.h"

namespace larkwell {
namespace {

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

}  // namespace
}  // namespace larkwell
