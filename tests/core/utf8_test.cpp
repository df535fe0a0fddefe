// The validator and the lossy conversion share one decoder; these cases pin
// the boundaries where the two could drift apart.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace larkwell {
namespace {

TEST(Utf8, ValidatorAndLossyConversionAgreeAtEveryBoundary) {
    struct Case {
        const char* name;
        std::string in;
        std::string lossy;
    };
    // The replacement sequence, written once for each invalid subpart.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "feed.yml", "feed.yml"},
        {"two bytes", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"overlong two-byte lead", "\xC0\xAF", R + R},
        {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead F5", "\xF5", R},
        {"truncated is one subpart",
         "\xE2\x82"
         "x",
         R + "x"},
        {"truncated at the end", "\xF0\x9F\x98", R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_invalid_utf8(c.in), c.lossy) << c.name;
        // A text is valid exactly when the lossy conversion leaves it unchanged. For example,
        // "\xC0\xAF" becomes two replacements, one per byte, while the truncated "\xE2\x82" before
        // "x" becomes one.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << c.name;
    }
}

}  // namespace
}  // namespace larkwell
