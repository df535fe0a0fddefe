// Replayed feeds: the dotted-version and UTC-time rules, and the table of
// older, newer, expired and fresh feeds read by parse_yml (online, with a
// fallback that is never asked) and parse_yml_from_file, in a build setting
// with feed keys and in one without.
#include "feed/feed_freshness.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "feed/feed_document.h"
#include "feed/feed_parser.h"
#include "feed/feed_signing.h"
#include "feed/replay_feed_cases.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace larkwell::feed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using larkwell::testing::EnvVar;
using larkwell::testing::HttpServer;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::TempDir;

TEST(DottedVersion, ComparesPartByPartAsNumbersWithMissingPartsZero) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    // Each side is split on dots and compared part by part as numbers, with a missing part counted
    // as 0: "1.10" beats "1.9" because 10 > 9, though it would sort lower as text, and "1.4"
    // equals "1.4.0" because the absent third part is 0.
    const Case cases[] = {
        {"1.4", "1.4.0", std::strong_ordering::equal},   {"1.4.0.0", "1.4", std::strong_ordering::equal},
        {"1.10", "1.9", std::strong_ordering::greater},  {"1.3.9", "1.4", std::strong_ordering::less},
        {"2", "1.99.99", std::strong_ordering::greater}, {"01.2", "1.2", std::strong_ordering::equal},
        {"0", "0.0.1", std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        const auto a = parse_dotted_version(c.a), b = parse_dotted_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
    }
    // Refused forms include empty parts at either end or in the middle, letters, signs, spaces,
    // other separators, and a part too large: the last entry's second part is 2^64, one past the
    // largest 64-bit unsigned value.
    for (const char* bad :
         {"", ".", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2 ", " 1", "-1", "+1", "1,2", "1.18446744073709551616"})
        EXPECT_FALSE(parse_dotted_version(bad)) << '"' << bad << '"';
}

TEST(UtcTime, ReadsTheReleaseDateFormAndRefusesOtherForms) {
    const auto base = sys_days(2027y / January / 31);
    // The accepted form is the full date, a T, the time and a closing Z, with an optional fraction
    // of one to nine digits. So ".5" means 500 ms and ".123456789" fills the nanoseconds.
    EXPECT_EQ(parse_utc_time("2027-01-31T00:00:00.000Z"), base);
    EXPECT_EQ(parse_utc_time("2027-01-31T13:45:07Z"), base + 13h + 45min + 7s);
    EXPECT_EQ(parse_utc_time("2027-01-31T00:00:00.5Z"), base + 500ms);
    EXPECT_EQ(parse_utc_time("2027-01-31T00:00:00.123456789Z"), base + 123456789ns);
    EXPECT_EQ(parse_utc_time("2028-02-29T00:00:00Z"), sys_days(2028y / February / 29));
    // Refused: a date or time alone, an offset other than Z, a space for T, and 29 February 2027,
    // which is not a leap year, unlike 2028 above. Also refused: hour 24, minute or second 60, a
    // dot with no digits, ten fraction digits, trailing text, and a year, month or day not written
    // in full.
    for (const char* bad :
         {"", "2027-01-31", "2027-01-31T00:00:00", "2027-01-31T00:00:00.000+00:00", "2027-01-31 00:00:00Z",
          "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-31T24:00:00Z", "2027-01-31T00:60:00Z",
          "2027-01-31T00:00:60Z", "2027-01-31T00:00:00.Z", "2027-01-31T00:00:00.1234567890Z",
          "2027-01-31T00:00:00Zjunk", "27-01-31T00:00:00Z", "2027-1-31T00:00:00Z"})
        EXPECT_FALSE(parse_utc_time(bad)) << '"' << bad << '"';
    // The writer gives three fraction digits, so 42 ms becomes ".042", and hour and minute are
    // zero-padded. The instant has nothing finer than milliseconds, so parsing the text gives it
    // back unchanged.
    const auto written = sys_days(2026y / December / 15) + 9h + 5min + 3s + 42ms;
    EXPECT_EQ(format_utc_time(written), "2026-12-15T09:05:03.042Z");
    EXPECT_EQ(parse_utc_time(format_utc_time(written)), written);
}

TEST(FeedDocument, ReadsExpiresAsTextAndRefusesItTwiceOrAsAMapping) {
    // rest supplies the files and componments fields a document needs, so the cases differ only in
    // their expires lines. The value is kept as raw text, and a repeated key or a mapping value
    // fails the whole document.
    const std::string rest = "files:\n  - url: a.zip\n    sha512: x\n    size: 1\ncomponments: []\n";
    EXPECT_EQ(parse_feed_document("version: 1\n" + rest)->expires, std::nullopt);
    EXPECT_EQ(parse_feed_document("version: 1\nexpires: 2027-01-31T00:00:00.000Z\n" + rest)->expires,
              "2027-01-31T00:00:00.000Z");
    EXPECT_FALSE(parse_feed_document("version: 1\nexpires: a\nexpires: b\n" + rest));
    EXPECT_FALSE(parse_feed_document("version: 1\nexpires: {at: 1}\n" + rest));
}

// The sha512 value is 86 A's plus "==", 88 characters, which is the base64 length of a 64-byte
// digest. Only the head taken from the case varies between feeds.
std::string feed_text(const replay_test::ReplayCase& c) {
    return replay_test::replay_feed_head(c) +
           "files:\n  - url: https://dl.example.com/r/App-1.zip\n    sha512: " + std::string(86, 'A') +
           "==\n    size: 10\ncomponments: []\n";
}

class ReplayedFeed : public ::testing::Test {
protected:
    ReplayedFeed() {
        auto created = net::create_http_client(5);
        EXPECT_TRUE(created.has_value()) << created.error().message;
        if (created) client_.emplace(std::move(*created));
        auto key = SigningKey::generate();
        EXPECT_TRUE(key.has_value());
        if (key) key_.emplace(std::move(*key));
    }

    std::string sign(const std::string& text) const { return key_->sign(text).value_or(""); }

    // A setting with the minimum, with or without the key.
    Settings setting(bool keyed) const {
        // An empty key string gives the build without feed keys; both builds judge versions
        // against the same replay minimum.
        Settings settings = build_settings();
        settings.min_release_version = replay_test::REPLAY_MIN_RELEASE;
        settings.feed_public_keys = keyed ? key_->public_key_base64() : "";
        return settings;
    }

    // What a case expects of `release`, read from `source`.
    static void expect_outcome(const replay_test::ReplayCase& c, bool keyed, const Result<Release>& release,
                               const std::string& source, const log::LogCapture& capture) {
        // Each case carries one expected refusal per build. No refusal means the release must be
        // read and carry the case's version.
        const std::optional<ErrorKind> refusal = keyed ? c.keyed : c.unkeyed;
        if (!refusal) {
            ASSERT_TRUE(release.has_value()) << release.error().message;
            EXPECT_EQ(release->version, c.version);
            return;
        }
        ASSERT_FALSE(release.has_value());
        EXPECT_EQ(release.error().kind, *refusal);
        EXPECT_EQ(release.error().message, c.message);
        // One capture spans both the online and the local read of a case. The record is therefore
        // matched on its source, the URL or the file path, so an online refusal cannot count for a
        // local one.
        bool logged = false;
        for (const auto& r : capture.records())
            logged |= r.level == log::Level::error && r.target == log::PARSER &&
                      r.message == "feed refused: " + source + ": " + c.message;
        EXPECT_TRUE(logged) << "the refusal is logged at error level";
    }

    // Both spellings of the two proxy variables are held unset. These members are declared before
    // client_, so they are in place before the constructor creates the client, and requests go
    // straight to the loopback server.
    EnvVar http_proxy_{"HTTP_PROXY", std::nullopt};
    EnvVar http_proxy_lower_{"http_proxy", std::nullopt};
    EnvVar all_proxy_{"ALL_PROXY", std::nullopt};
    EnvVar all_proxy_lower_{"all_proxy", std::nullopt};
    HttpServer server_;
    std::optional<net::HttpClient> client_;
    std::optional<SigningKey> key_;
};

TEST_F(ReplayedFeed, AnOlderReleaseIsRefusedInEveryBuildAndAnExpiredFeedOnlyInASignedOne) {
    const auto cases = replay_test::replay_cases(system_clock::now());
    // A good feed on the fallback: a refusal must not send the installer there.
    const replay_test::ReplayCase fresh{"fresh", "9.0", std::nullopt, std::nullopt, std::nullopt, ""};
    // The fallback answers with a fresh, validly signed 9.0 feed. A parser that fell back after a
    // refusal would therefore return 9.0 and fail the refusal check.
    server_.route("/fallback/latest-mac.yml", [t = feed_text(fresh)](const Request&) { return Reply::text(200, t); });
    server_.route("/fallback/latest-mac.yml.sig",
                  [s = sign(feed_text(fresh))](const Request&) { return Reply::text(200, s); });
    for (const bool keyed : {false, true}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const replay_test::ReplayCase& c = cases[i];
            SCOPED_TRACE(c.name + (keyed ? " (keyed)" : " (unkeyed)"));
            const std::string text = feed_text(c);
            // Each case gets its own path by index, so one case's feed and signature never answer
            // for another's.
            const std::string path = "/" + std::to_string(i) + "/latest-mac.yml";
            server_.route(path, [text](const Request&) { return Reply::text(200, text); });
            server_.route(path + ".sig", [s = sign(text)](const Request&) { return Reply::text(200, s); });
            const std::string url = server_.url(path);
            const log::LogCapture capture;

            const auto online = parse_yml(*client_, url, server_.url("/fallback/latest-mac.yml"), setting(keyed));
            expect_outcome(c, keyed, online, url, capture);

            // The local read gets the same text, with its signature written beside it in a fresh
            // folder.
            TempDir dir;
            const fs::path local = dir.path() / "latest-mac.yml";
            larkwell::testing::write_file(local, text);
            larkwell::testing::write_file(dir.path() / "latest-mac.yml.sig", sign(text));
            expect_outcome(c, keyed, parse_yml_from_file(local, setting(keyed)), local.string(), capture);
        }
    }
    EXPECT_TRUE(server_.requests_for("/fallback/latest-mac.yml").empty());
}

TEST_F(ReplayedFeed, WithoutAMinimumAnyVersionIsReadAndAnUnusableMinimumRefusesEveryFeed) {
    // 0.1-alpha is not made of dotted numbers, yet with an empty minimum it is read. The minimum
    // "1.x" cannot be parsed, so even this feed is refused as outdated, and the message quotes
    // that minimum.
    const replay_test::ReplayCase old{"old", "0.1-alpha", std::nullopt, std::nullopt, std::nullopt, ""};
    TempDir dir;
    const fs::path local = dir.path() / "latest-mac.yml";
    larkwell::testing::write_file(local, feed_text(old));
    Settings settings = setting(false);
    settings.min_release_version = "";
    EXPECT_TRUE(parse_yml_from_file(local, settings).has_value());
    settings.min_release_version = "1.x";
    const auto refused = parse_yml_from_file(local, settings);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::feed_outdated);
    EXPECT_EQ(refused.error().message,
              "The oldest release this installer accepts, \"1.x\", is not a version of dotted numbers");
}

}  // namespace
}  // namespace larkwell::feed
