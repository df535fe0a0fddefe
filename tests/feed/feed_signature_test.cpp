// Signed feeds: the keys setting, the signature check over exact bytes, and
// parse_yml / parse_yml_from_file in a build with keys (online, through the
// fallback, local) and without.
#include "feed/feed_signature.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "feed/feed_parser.h"
#include "feed/feed_signing.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace larkwell::feed {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::EnvVar;
using larkwell::testing::HttpServer;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::TempDir;

// Reads the shared fixture feed from the source tree on every call, so each caller gets its own
// copy whose bytes match the file exactly, which the signature checks depend on.
std::string fixture_feed() {
    return larkwell::testing::read_file(larkwell::testing::source_dir() / "tests/fixtures/feed/latest-mac.yml");
}

// Fails the current test through EXPECT rather than ASSERT because a helper returning a value
// cannot use ASSERT; the dereference below still assumes generation succeeded.
SigningKey new_key() {
    auto key = SigningKey::generate();
    EXPECT_TRUE(key.has_value()) << key.error().message;
    return *key;
}

// Signs the exact bytes given, with no normalisation, so any later change to those bytes, even one
// trailing newline, must fail verification.
std::string signed_by(const SigningKey& key, std::string_view bytes) {
    auto signature = key.sign(bytes);
    EXPECT_TRUE(signature.has_value()) << signature.error().message;
    return *signature;
}

// Falls back to an empty key list when parsing fails, so a bad setting shows up as a test failure
// here and then as no_matching_key in the check rather than as a crash.
std::vector<PublicKey> keys_of(const std::string& setting) {
    auto keys = parse_public_keys(setting);
    EXPECT_TRUE(keys.has_value()) << keys.error().message;
    return keys.value_or(std::vector<PublicKey>{});
}

// The first byte of the feed's version changed: "version: 1.0.0" -> "2.0.0".
std::string one_byte_changed(std::string feed) {
    // The fixture and the local feed both contain "1.0.0"; only the first occurrence is changed,
    // so the length stays the same and only the content differs.
    const auto at = feed.find("1.0.0");
    EXPECT_NE(at, std::string::npos);
    feed[at] = '2';
    return feed;
}

TEST(FeedKeys, ReadsOneOrMoreCommaSeparatedKeysAndRefusesAnythingElse) {
    const SigningKey a = new_key(), b = new_key();
    const std::string ka = a.public_key_base64(), kb = b.public_key_base64();
    // A raw 32-byte Ed25519 key is 44 Base64 characters with one '=' of padding; the bad inputs
    // below are built by cutting or padding around that length.
    ASSERT_EQ(ka.size(), 44u);
    // An empty or blank setting gives an empty list, not an error; that is how a build without
    // keys is expressed.
    EXPECT_TRUE(parse_public_keys("")->empty());
    EXPECT_TRUE(parse_public_keys("  ")->empty());
    EXPECT_EQ(parse_public_keys(ka)->size(), 1u);
    EXPECT_EQ(parse_public_keys(ka + "," + kb)->size(), 2u);
    EXPECT_EQ(parse_public_keys(" " + ka + " , " + kb + " ")->size(), 2u);
    // Refused in turn: a trailing comma, a leading comma, an empty entry between commas, one
    // character short, 48 characters decoding to 36 bytes, an invalid character, too much padding,
    // and ';' used as a separator.
    for (const std::string& bad :
         std::vector<std::string>{ka + ",", "," + ka, ka + ",," + kb, ka.substr(0, 43), ka + "AAAA",
                                  ka.substr(0, 42) + "!=", ka.substr(0, 40) + "====", kb + ";" + ka}) {
        const auto keys = parse_public_keys(bad);
        ASSERT_FALSE(keys.has_value()) << bad;
        EXPECT_EQ(keys.error().kind, ErrorKind::refused_input);
    }
}

TEST(FeedSignature, OnlyTheExactBytesSignedByOneOfTheKeysVerify) {
    const SigningKey key = new_key(), other = new_key();
    const std::string feed = fixture_feed();
    const std::string good = signed_by(key, feed);
    // A 64-byte signature is 88 Base64 characters; splitting it at 64 with CRLF and leaving no
    // final newline shows that the check ignores line breaks and does not need a trailing newline.
    std::string wrapped = good.substr(0, 64) + "\r\n" + good.substr(64);  // as `openssl base64` wraps it
    const auto mine = keys_of(key.public_key_base64());
    // Mimics a key rotation: the signing key is second in the list, so the check must try every
    // key and not only the first.
    const auto rotated = keys_of(other.public_key_base64() + "," + key.public_key_base64());
    const auto theirs = keys_of(other.public_key_base64());
    struct Case {
        const char* name;
        std::string bytes, signature;
        std::vector<PublicKey> keys;
        SignatureCheck expected;
    };
    // The expected verdicts split three ways: blank text is missing, text that does not decode to
    // a 64-byte signature is malformed, and a well-formed signature that no key accepts is
    // no_matching_key, including when the key list is empty.
    const std::vector<Case> cases = {
        {"signed", feed, good, mine, SignatureCheck::verified},
        {"by the second of two keys", feed, good, rotated, SignatureCheck::verified},
        {"wrapped and without a newline", feed, wrapped, mine, SignatureCheck::verified},
        {"one byte changed", one_byte_changed(feed), good, mine, SignatureCheck::no_matching_key},
        {"one byte more", feed + "\n", good, mine, SignatureCheck::no_matching_key},
        {"signed by another key", feed, signed_by(other, feed), mine, SignatureCheck::no_matching_key},
        {"no keys at all", feed, good, {}, SignatureCheck::no_matching_key},
        {"empty", feed, "", mine, SignatureCheck::missing},
        {"only whitespace", feed, " \n\t\r\n", mine, SignatureCheck::missing},
        {"garbage", feed, "not a signature at all\n", mine, SignatureCheck::malformed},
        {"one character short", feed, good.substr(0, 86) + "=", mine, SignatureCheck::malformed},
        {"a signature of another length", feed, good.substr(0, 84) + "AAAA" + good.substr(86), mine,
         SignatureCheck::malformed},
        {"a key instead of a signature", feed, key.public_key_base64(), mine, SignatureCheck::malformed},
    };
    // Each case names itself in the failure message, so a failing row can be identified without a
    // debugger.
    for (const Case& c : cases) EXPECT_EQ(check_signature(c.bytes, c.signature, c.keys), c.expected) << c.name;
}

class SignedFeed : public ::testing::Test {
protected:
    // The constructor body runs after every member below has been initialised, so key_ already
    // exists when its public key becomes the build's only feed key.
    SignedFeed() {
        auto created = net::create_http_client(5);
        EXPECT_TRUE(created.has_value()) << created.error().message;
        // client_ stays empty if creation failed; client() dereferences it without checking, so a
        // failure here is reported above before any test uses it.
        if (created) client_.emplace(std::move(*created));
        settings_.feed_public_keys = key_.public_key_base64();
    }

    const net::HttpClient& client() const { return *client_; }

    // The route replies with a YAML content type and the status given; a 404 body is still served
    // as text, which the signed build must treat as having no signature.
    void serve(const std::string& path, std::string body, int status = 200) {
        server_.route(path, [body = std::move(body), status](const Request&) {
            return Reply::text(status, body, "text/yaml; charset=utf-8");
        });
    }
    // The fixture feed and its signature by `key_` at `path` and `path`.sig.
    void serve_signed(const std::string& path) {
        // The signature is taken over the exact feed_ bytes that are served, so the two stay in
        // step.
        serve(path, feed_);
        serve(path + ".sig", signed_by(key_, feed_));
    }

    // No proxy of the environment may stand between the tests and loopback.
    larkwell::testing::NetworkEnv network_env_;
    HttpServer server_;
    std::optional<net::HttpClient> client_;
    SigningKey key_ = new_key();
    Settings settings_ = build_settings();
    // Members are initialised in declaration order, so key_ exists before settings_ and feed_, and
    // the constructor body runs after all of them.
    const std::string feed_ = fixture_feed();
};

TEST_F(SignedFeed, ASignedFeedIsReadAsAnUnsignedBuildReadsIt) {
    serve_signed("/r/latest-mac.yml");
    const std::string url = server_.url("/r/latest-mac.yml");
    const log::LogCapture capture;

    // Passing an empty fallback URL means only the primary feed and its .sig are fetched.
    const auto release = parse_yml(client(), url, "", settings_);
    ASSERT_TRUE(release.has_value()) << release.error().message;

    Settings unsigned_build = settings_;
    unsigned_build.feed_public_keys = "";
    // Reading the same URL without keys must give an equal release; signing changes only whether
    // the feed is accepted, never what is parsed from it.
    EXPECT_EQ(*release, *parse_yml(client(), url, "", unsigned_build));
    EXPECT_TRUE(capture.contains("feed signature verified: " + url + ".sig"));
    // Exactly one request for the .sig: the keyed read made it, and the unkeyed read made none.
    EXPECT_EQ(server_.requests_for("/r/latest-mac.yml.sig").size(), 1u);  // the unsigned build never asked
}

TEST_F(SignedFeed, AFeedWithoutAGoodSignatureIsRefusedAndTheLogNamesWhere) {
    const SigningKey other = new_key();
    struct Case {
        const char* name;
        std::string feed;
        std::optional<std::string> signature;  // nullopt: 404
        std::string_view message;
        std::string log_reason;
    };
    // One signature of the untouched feed is reused, so the "one byte changed" row tests a
    // modified body against a valid signature.
    const std::string good = signed_by(key_, feed_);
    // The user-facing message is coarse (missing or mismatch), while the log reason tells the
    // cases apart: a 404, an empty body, text that is not Base64, a body over the size cap, or no
    // key that verifies.
    const std::vector<Case> cases = {
        {"one byte changed", one_byte_changed(feed_), good, SIGNATURE_MISMATCH, "verifies with none of the 1 key(s)"},
        {"no .sig", feed_, std::nullopt, SIGNATURE_MISSING, "status 404"},
        {"signed by another key", feed_, signed_by(other, feed_), SIGNATURE_MISMATCH,
         "verifies with none of the 1 key(s)"},
        {"empty .sig", feed_, "", SIGNATURE_MISSING, "empty"},
        {"garbage .sig", feed_, "<html>hello</html>", SIGNATURE_MISMATCH, "not the Base64 of an Ed25519 signature"},
        {"a .sig over the size cap", feed_, good + std::string(MAX_SIGNATURE_BYTES, ' '), SIGNATURE_MISMATCH,
         "larger than 1024 bytes"},
    };
    for (const Case& c : cases) {
        // Each case routes both paths again, so every request in this iteration must be answered
        // by this case's feed and signature.
        serve("/r/latest-mac.yml", c.feed);
        if (c.signature)
            serve("/r/latest-mac.yml.sig", *c.signature);
        else
            serve("/r/latest-mac.yml.sig", "not found", 404);
        const std::string sig_url = server_.url("/r/latest-mac.yml.sig");
        const log::LogCapture capture;

        const auto release = parse_yml(client(), server_.url("/r/latest-mac.yml"), "", settings_);

        ASSERT_FALSE(release.has_value()) << c.name;
        EXPECT_EQ(release.error().kind, ErrorKind::feed_signature) << c.name;
        EXPECT_EQ(release.error().message, c.message) << c.name;
        // Derives the log wording from the message: SIGNATURE_MISSING logs "missing" and every
        // other refusal logs "does not match"; for example, a 404 .sig gives "feed signature
        // missing: <url> (status 404)".
        const std::string verdict = c.message == SIGNATURE_MISSING ? "missing" : "does not match";
        EXPECT_TRUE(capture.contains("feed signature " + verdict + ": " + sig_url + " (" + c.log_reason + ")"))
            << c.name;
    }
}

// A feed that fails its signature counts as no response: the configuration
// server's copy is asked and must verify on its own.
TEST_F(SignedFeed, AFeedThatFailsItsSignatureTurnsToTheFallback) {
    const std::string feed_url = server_.url("/r/latest-mac.yml");
    const std::string fallback_url = server_.url("/config/latest-mac.yml");
    // The tampered feed is served with the untouched feed's signature, so the primary copy fails
    // as a mismatch and not as a missing signature.
    const std::string tampered = one_byte_changed(feed_);
    serve("/r/latest-mac.yml", tampered);
    serve("/r/latest-mac.yml.sig", signed_by(key_, feed_));
    serve_signed("/config/latest-mac.yml");
    const log::LogCapture capture;

    const auto release = parse_yml(client(), feed_url, fallback_url, settings_);

    ASSERT_TRUE(release.has_value()) << release.error().message;
    EXPECT_EQ(release->version, "1.0.0");
    // Relative file names in the feed resolve against the primary feed URL even though the
    // fallback copy was the one accepted.
    EXPECT_EQ(release->app.url, server_.url("/r/App-1.0.0.zip"));  // the feed URL is the base, whichever answered
    EXPECT_TRUE(capture.contains("try to use " + fallback_url));
    EXPECT_TRUE(capture.contains("feed signature verified: " + fallback_url + ".sig"));

    // An HTML error page has no signature either: unlike an unsigned build,
    // the fallback is asked.
    serve("/r/latest-mac.yml", "<html>404</html>", 404);
    serve("/r/latest-mac.yml.sig", "<html>404</html>", 404);
    EXPECT_TRUE(parse_yml(client(), feed_url, fallback_url, settings_).has_value());

    // A fallback that fails too: the first refusal is the run's error, and an
    // unsigned copy on the configuration server is never used.
    serve("/r/latest-mac.yml", tampered);
    serve("/r/latest-mac.yml.sig", signed_by(key_, feed_));
    // An empty .sig on the fallback makes it fail with SIGNATURE_MISSING, yet the error reported
    // is the primary's SIGNATURE_MISMATCH, because the first refusal wins.
    serve("/config/latest-mac.yml.sig", "", 200);
    const auto refused = parse_yml(client(), feed_url, fallback_url, settings_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::feed_signature);
    EXPECT_EQ(refused.error().message, SIGNATURE_MISMATCH);

    // Without a fallback (the component download's own request for the
    // configuration server's copy) an unsigned copy is refused as well.
    const auto alone = parse_yml(client(), fallback_url, "", settings_);
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().message, SIGNATURE_MISSING);
}

TEST_F(SignedFeed, ABuildWithoutKeysNeverAsksForASignature) {
    serve("/r/latest-mac.yml", feed_);
    serve("/r/latest-mac.yml.sig", "garbage");
    Settings unsigned_build = build_settings();
    ASSERT_EQ(unsigned_build.feed_public_keys, "");  // the default build

    EXPECT_TRUE(parse_yml(client(), server_.url("/r/latest-mac.yml"), "", unsigned_build).has_value());
    EXPECT_TRUE(server_.requests_for("/r/latest-mac.yml.sig").empty());
}

TEST_F(SignedFeed, AnUnusableKeySettingRefusesEveryFeed) {
    serve_signed("/r/latest-mac.yml");
    // One unusable entry makes the whole setting unusable, even though the valid key comes first.
    settings_.feed_public_keys = key_.public_key_base64() + ",not-a-key";
    const log::LogCapture capture;
    const auto release = parse_yml(client(), server_.url("/r/latest-mac.yml"), "", settings_);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().kind, ErrorKind::feed_signature);
    // The setting is parsed before any network access, so neither the feed nor its .sig is
    // requested.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(
        capture.contains("feed public keys unusable: \"not-a-key\" is not the Base64 of a raw 32-byte "
                         "Ed25519 public key"));
}

TEST_F(SignedFeed, ALocalFeedIsCheckedAgainstTheSignatureFileBesideIt) {
    const TempDir dir;
    const fs::path feed = dir / "latest-mac.yml";
    const fs::path sig = dir / "latest-mac.yml.sig";
    // A local feed names its files by absolute URLs.
    const std::string local_feed =
        "version: 1.0.0\nfiles:\n  - url: https://dl.example/App-1.0.0.zip\n"
        "    sha512: \"\"\n    size: 1\ncomponments: []\n";
    larkwell::testing::write_file(feed, local_feed);

    // Unsigned build: no signature needed.
    const auto unsigned_read = parse_yml_from_file(feed, build_settings());
    EXPECT_TRUE(unsigned_read.has_value()) << unsigned_read.error().message;

    // With keys and no .sig file beside the feed, the read is refused as missing.
    const auto refused = parse_yml_from_file(feed, settings_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, SIGNATURE_MISSING);

    // Signs the exact text written to disk, so the read after this must verify against the .sig
    // file.
    larkwell::testing::write_file(sig, signed_by(key_, local_feed));
    const log::LogCapture capture;
    EXPECT_TRUE(parse_yml_from_file(feed, settings_).has_value());
    EXPECT_TRUE(capture.contains("feed signature verified: " + sig.string()));

    // The .sig file is left alone while the feed changes, so its signature now covers the old text
    // and the read fails as a mismatch.
    larkwell::testing::write_file(feed, one_byte_changed(local_feed));
    const auto changed = parse_yml_from_file(feed, settings_);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message, SIGNATURE_MISMATCH);
    EXPECT_TRUE(
        capture.contains("feed signature does not match: " + sig.string() + " (verifies with none of the 1 key(s))"));

    // A .sig of MAX_SIGNATURE_BYTES + 1 characters is over the size cap and is refused as a
    // mismatch, not as missing, even though 'A' is valid Base64.
    larkwell::testing::write_file(sig, std::string(MAX_SIGNATURE_BYTES + 1, 'A'));
    EXPECT_EQ(parse_yml_from_file(feed, settings_).error().message, SIGNATURE_MISMATCH);
}

}  // namespace
}  // namespace larkwell::feed
