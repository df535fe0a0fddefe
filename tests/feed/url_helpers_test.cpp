// Resolving feed locations: the leading-slash rule, the "http" shortcut, and
// the file names that local feeds expect beside the feed file.
#include "feed/url_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace larkwell::feed {
namespace {

// Parsed once on first use and shared by every test; the dereference assumes this literal always
// parses.
const net::Url& feed_url() {
    static const net::Url URL = *net::Url::parse("https://cfg.example.com/config/mac/a/b/c/latest-mac.yml");
    return URL;
}

TEST(ConvertToAbsoluteUrl, ResolvesReferencesAgainstTheFeedsDirectory) {
    struct Case {
        std::string reference;
        std::string expected;
    };
    // Shows the rules: a leading '/' still resolves under the feed's directory rather than the
    // host root, "//cdn" becomes a path and not a host, and only a reference that is already an
    // http(s) URL, or one starting with "http" such as "httpdocs/", is kept without being
    // resolved.
    const Case cases[] = {
        {"App.zip", "https://cfg.example.com/config/mac/a/b/c/App.zip"},
        {"/App.zip", "https://cfg.example.com/config/mac/a/b/c/App.zip"},
        {"../App.zip", "https://cfg.example.com/config/mac/a/b/App.zip"},
        {"//cdn/App.zip", "https://cfg.example.com/cdn/App.zip"},
        {"HTTPS-App.zip", "https://cfg.example.com/config/mac/a/b/c/HTTPS-App.zip"},
        {"httpdocs/App.zip", "httpdocs/App.zip"},
        {"http://dl.example.com/A B.zip", "http://dl.example.com/A B.zip"},
        {"HTTPS://DL.Example.COM:443/x/./y.zip", "https://dl.example.com/x/y.zip"},
        {"My App.zip", "https://cfg.example.com/config/mac/a/b/c/My%20App.zip"},
        {"", "https://cfg.example.com/config/mac/a/b/c/latest-mac.yml"},
        {"App.zip?v=1#top", "https://cfg.example.com/config/mac/a/b/c/App.zip?v=1#top"},
    };
    for (const auto& c : cases) {
        auto result = convert_to_absolute_url(feed_url(), c.reference);
        ASSERT_TRUE(result.has_value()) << c.reference << ": " << result.error().message;
        EXPECT_EQ(*result, c.expected) << "reference <" << c.reference << ">";
    }
}

TEST(ConvertToAbsoluteUrl, ReportsAReferenceThatCannotResolveAsAnError) {
    // The "https" prefix is uppercase, so the reference is treated as an absolute URL, and the
    // space in its host makes it fail with an "Invalid URL" message instead of being resolved
    // relatively.
    auto result = convert_to_absolute_url(feed_url(), "HTTPS://exa mple.com/App.zip");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("Invalid URL"), std::string::npos);

    auto opaque = net::Url::parse("mailto:someone@example.com");
    ASSERT_TRUE(opaque.has_value());
    // A base with no hierarchical path, such as mailto:, cannot anchor a relative reference, so
    // the call returns an error.
    EXPECT_FALSE(convert_to_absolute_url(*opaque, "App.zip").has_value());
}

TEST(GetFilenameFromUrl, ReturnsTheLastNonEmptySegmentStillEncoded) {
    struct Case {
        std::string url;
        std::optional<std::string> expected;
    };
    // A trailing slash falls back to the previous segment ("dl"), a bare host gives nullopt, and
    // text that is not an absolute URL gives nullopt; the query and fragment are ignored, letter
    // case is kept, and a space comes back encoded as %20.
    const Case cases[] = {
        {"https://dl.example.com/dl/App-1.0.zip", "App-1.0.zip"},
        {"https://dl.example.com/dl/", "dl"},
        {"https://dl.example.com/", std::nullopt},
        {"https://dl.example.com", std::nullopt},
        {"https://dl.example.com/dl/My%20App.zip", "My%20App.zip"},
        {"https://dl.example.com/dl/My App.zip", "My%20App.zip"},
        {"https://dl.example.com/dl/App.zip?name=other.zip#frag", "App.zip"},
        {"https://dl.example.com/DL/Olvenna.ZIP", "Olvenna.ZIP"},
        {"App.zip", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_filename_from_url(c.url), c.expected) << "url <" << c.url << ">";
    }
}

TEST(DummyBaseUrl, IsAnHttpsRootOnTheConfiguredHost) {
    Settings settings;
    settings.dummy_base_url = "https://feed.invalid/";
    // The base is parsed from the setting, so a value that fails to parse, as below, yields no
    // base rather than a default one.
    auto base = dummy_base_url(settings);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->href(), "https://feed.invalid/");
    EXPECT_EQ(*convert_to_absolute_url(*base, "/App.zip"), "https://feed.invalid/App.zip");

    settings.dummy_base_url = "not a url";
    EXPECT_FALSE(dummy_base_url(settings).has_value());
}

TEST(DummyBaseUrl, TheBuildsValueParses) {
    // Guards the value the build actually ships, which must be an https URL whose path is the root
    // "/".
    auto base = dummy_base_url(build_settings());
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->scheme(), "https");
    EXPECT_EQ(base->pathname(), "/");
}

}  // namespace
}  // namespace larkwell::feed
