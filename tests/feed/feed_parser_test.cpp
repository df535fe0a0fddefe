/*
 * Checks parse_yml, which fetches a feed over HTTP, and parse_yml_from_file, which reads one from
 * disk, using a loopback test server. Online, relative archive locations resolve against the feed
 * URL's folder, and a feed URL that gives no response on two attempts sends the parser to the
 * fallback. An error page, a cut-off body and an over-limit body each fail without the fallback.
 * Locally, each archive is named by its file name in the feed file's folder. The size limit,
 * charset decoding and local refusals are covered as well.
 */
#include "feed/feed_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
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

// The path is nested so that relative names in the feed resolve into /config/mac/a/b/c/.
const std::string FEED_PATH = "/config/mac/a/b/c/latest-mac.yml";

std::string fixture_feed() {
    return larkwell::testing::read_file(larkwell::testing::source_dir() / "tests/fixtures/feed/latest-mac.yml");
}

// A loopback port on which nothing listens: bound once, then closed.
std::uint16_t closed_port() {
    // The zeroed address leaves port 0, so bind takes a free port chosen by the system and
    // getsockname reads it back. After close nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string utf16le_with_bom(std::string_view ascii) {
    // The BOM bytes FF FE come first, then each character followed by a zero byte. This is
    // UTF-16LE only for ASCII input, which is what the one caller passes.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class FeedParser : public ::testing::Test {
protected:
    FeedParser() {
        auto created = net::create_http_client(5);
        EXPECT_TRUE(created.has_value()) << created.error().message;
        if (created) client_.emplace(std::move(*created));
    }

    const net::HttpClient& client() const { return *client_; }

    void serve_feed(const std::string& path, std::string body, std::string content_type = "text/yaml; charset=utf-8",
                    int status = 200) {
        // Body and header are captured by value, so the route keeps answering after this call
        // returns. A status other than 200 still sends the body.
        server_.route(path, [body = std::move(body), content_type, status](const Request&) {
            return Reply::text(status, body, content_type);
        });
    }

    // No proxy of the environment may stand between the tests and loopback.
    larkwell::testing::NetworkEnv network_env_;
    HttpServer server_;
    std::optional<net::HttpClient> client_;
};

TEST_F(FeedParser, NormalisesAFeedAgainstItsOwnUrlIntoATypedRelease) {
    serve_feed(FEED_PATH, fixture_feed());
    const std::string url = server_.url(FEED_PATH);
    const std::string dir = server_.url("/config/mac/a/b/c/");
    const log::LogCapture capture;

    // No fallback URL is given, so only the feed URL is fetched.
    const auto config = parse_yml(client(), url, "", build_settings());
    ASSERT_TRUE(config.has_value()) << config.error().message;

    const std::string sha512 =
        "QXBwLTEuMC4wLnppcCBkaWdlc3QgZm9yIHRlc3RzIG9ubHkgLSBub3QgYSByZWFsIGRpZ2VzdCBvZiBhbnl0aGluZyE=";
    // The relative App and fonts archives land in the feed's own folder, the absolute codecs URL
    // is kept, and each version is carried as text, "~" included.
    const Release expected{
        .version = "1.0.0",
        .app = {.version = "1.0.0",
                .url = dir + "App-1.0.0.zip",
                .digest = sys::ExpectedDigest::from_text(sha512),
                .size = 1048576},
        .components = {{.role = "fonts",
                        .archive = {.version = "2.10",
                                    .url = dir + "fonts-2.10.7z",
                                    .digest = sys::ExpectedDigest::from_text("0123456789abcdef0123456789abcdef"),
                                    .size = 4096}},
                       {.role = "codecs",
                        .archive = {.version = "~",
                                    .url = "https://cdn.example.com/dl/codecs.zip",
                                    .digest = sys::ExpectedDigest::from_text(""),
                                    .size = 16}}},
    };
    EXPECT_EQ(*config, expected);
    // The expected digests come from from_text, so these lines pin which algorithm each text
    // yields: 32 hex digits give md5, an empty text gives none, and the base64 text gives sha512.
    EXPECT_EQ(config->components[0].archive.digest.algorithm, sys::DigestAlgorithm::md5);
    EXPECT_EQ(config->components[1].archive.digest.algorithm, sys::DigestAlgorithm::none);
    EXPECT_EQ(config->app.digest.algorithm, sys::DigestAlgorithm::sha512);
    // The count is 3 for two components because the application archive is counted too; the next
    // test's feed, with no components, logs 1.
    EXPECT_EQ(capture.messages(log::PARSER),
              (std::vector<std::string>{"start get feed info from " + url,
                                        "parse " + url + " finish, verison 1.0.0, component count 3"}));
    for (const auto& record : capture.records()) {
        if (record.target == log::PARSER) {
            EXPECT_EQ(record.level, log::Level::info);
        }
    }
}

TEST_F(FeedParser, AFeedWithoutComponentsHasOnlyTheApplicationArchive) {
    // Here the files entry is given as an inline mapping, and the feed's version "3.0" becomes the
    // application archive's version.
    serve_feed(FEED_PATH, "version: 3.0\nfiles:\n  - {url: App.zip, sha512: c2hh, size: 9}\ncomponments: []\n");
    const std::string url = server_.url(FEED_PATH);
    const log::LogCapture capture;
    const auto config = parse_yml(client(), url, "", build_settings());
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_TRUE(config->components.empty());
    EXPECT_EQ(config->app, (Archive{.version = "3.0",
                                    .url = server_.url("/config/mac/a/b/c/App.zip"),
                                    .digest = sys::ExpectedDigest::from_text("c2hh"),
                                    .size = 9}));
    EXPECT_TRUE(capture.contains("parse " + url + " finish, verison 3.0, component count 1"));
}

TEST_F(FeedParser, AnErrorPageIsReadAsTheFeedAndTheFallbackIsNotAsked) {
    // The 404 status is not checked. The HTML body is parsed as YAML and fails with a type error
    // rather than the no-response error, so the fallback is never fetched.
    serve_feed(FEED_PATH, "<html><body><h1>404 Not Found</h1></body></html>", "text/html", 404);
    serve_feed("/fallback.yml", fixture_feed());
    const std::string url = server_.url(FEED_PATH);

    const auto config = parse_yml(client(), url, server_.url("/fallback.yml"), build_settings());
    ASSERT_FALSE(config.has_value());
    EXPECT_NE(config.error().message, "get yml info failure");
    EXPECT_NE(config.error().message.find("invalid type"), std::string::npos) << config.error().message;
    EXPECT_TRUE(server_.requests_for("/fallback.yml").empty());
}

TEST_F(FeedParser, TwoFailedAttemptsTurnToTheFallbackWhoseLocationsResolveAgainstTheFeedUrl) {
    serve_feed("/fallback/latest-mac.yml", fixture_feed());
    // A closed loopback port makes both attempts fail without any answer.
    const std::string feed_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/feeds/latest-mac.yml";
    const std::string fallback_url = server_.url("/fallback/latest-mac.yml");
    const log::LogCapture capture;

    const auto config = parse_yml(client(), feed_url, fallback_url, build_settings());
    ASSERT_TRUE(config.has_value()) << config.error().message;

    const auto messages = capture.messages(log::PARSER);
    // Five messages: the start, one per failed attempt with its error text, the switch to the
    // fallback, and the finish. The finish still names the feed URL even though the fallback
    // answered.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "start get feed info from " + feed_url);
    EXPECT_TRUE(messages[1].starts_with("1 / 2, get " + feed_url + " error ")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with("2 / 2, get " + feed_url + " error ")) << messages[2];
    EXPECT_GT(messages[2].size(), ("2 / 2, get " + feed_url + " error ").size()) << "the error text is logged";
    EXPECT_EQ(messages[3], "try to use " + fallback_url);
    EXPECT_EQ(messages[4], "parse " + feed_url + " finish, verison 1.0.0, component count 3");

    // Relative locations resolve against the feed URL whichever URL answered:
    // configuration servers publish their copy for that rule.
    EXPECT_EQ(config->app.url, feed_url.substr(0, feed_url.rfind('/')) + "/App-1.0.0.zip");
    // The fallback is fetched once, since its first attempt answers.
    EXPECT_EQ(server_.requests_for("/fallback/latest-mac.yml").size(), 1u);
}

// Feeds are a few KiB: a body past the limit (an endless one too) ends the
// transfer there, the error names the limit, and the fallback is not asked.
TEST_F(FeedParser, ABodyPastTheFeedLimitFailsWithThatLimit) {
    Settings settings = build_settings();
    // 64 KiB is 65536 bytes, the number the error quotes. The padding alone, a 64 KiB YAML comment
    // line, puts the fixture past it.
    settings.max_feed_bytes = 64 * 1024;
    std::string padded = fixture_feed();
    padded += "# " + std::string(64 * 1024, 'p') + "\n";
    serve_feed("/big.yml", padded);
    server_.route("/endless.yml", [](const Request&) {
        Reply reply = Reply::text(200, "version: 1\n# " + std::string(200 * 1024, 'e'), "text/yaml");
        // With close framing and a stall after 200 KiB, only counting the bytes received can end
        // this transfer before the time check below.
        reply.delivery.framing = larkwell::testing::Framing::close;
        reply.delivery.stall_after = 200 * 1024;  // then nothing: the cap, not the time limit, must end it
        return reply;
    });
    serve_feed("/fallback.yml", fixture_feed());
    for (const std::string path : {"/big.yml", "/endless.yml"}) {
        const auto started = std::chrono::steady_clock::now();
        const auto config = parse_yml(client(), server_.url(path), server_.url("/fallback.yml"), settings);
        ASSERT_FALSE(config.has_value()) << path;
        EXPECT_EQ(config.error().message,
                  "the feed at " + server_.url(path) + " is larger than the limit of 65536 bytes");
        // Four seconds bounds the run, so a reader that waited on the stalled body would fail
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << path;
    }
    EXPECT_TRUE(server_.requests_for("/fallback.yml").empty());

    // The limit is inclusive: a body of exactly that size is read.
    settings.max_feed_bytes = padded.size();
    EXPECT_TRUE(parse_yml(client(), server_.url("/big.yml"), "", settings).has_value()) << "exactly the limit";

    const TempDir dir;
    larkwell::testing::write_file(dir.path() / "latest-mac.yml", padded);
    // A local file one byte over the limit fails too, with its own wording, "larger than N bytes",
    // where N is padded.size() - 1.
    settings.max_feed_bytes = padded.size() - 1;
    const auto local = parse_yml_from_file(dir.path() / "latest-mac.yml", settings);
    ASSERT_FALSE(local.has_value());
    EXPECT_NE(local.error().message.find("larger than " + std::to_string(padded.size() - 1) + " bytes"),
              std::string::npos)
        << local.error().message;
}

TEST_F(FeedParser, AnUnparsableFeedUrlLeavesTheFallbackAsTheBase) {
    serve_feed("/fallback/latest-mac.yml", fixture_feed());
    const std::string fallback_url = server_.url("/fallback/latest-mac.yml");
    // The feed URL cannot be parsed, so the fallback answers and its own folder becomes the base
    // for App-1.0.0.zip.
    const auto config = parse_yml(client(), "http://[not a url/latest-mac.yml", fallback_url, build_settings());
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->app.url, server_.url("/fallback/App-1.0.0.zip"));
}

TEST_F(FeedParser, NoResponseFromAnyUrlFails) {
    const std::string feed_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/latest-mac.yml";
    {
        const log::LogCapture capture;
        // With an empty fallback there is nothing to turn to after the two failed attempts.
        const auto config = parse_yml(client(), feed_url, "", build_settings());
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message, "get yml info failure");
        EXPECT_EQ(capture.messages(log::PARSER).size(), 3u);  // start and two attempts
    }
    {
        const std::string fallback_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/fallback.yml";
        const log::LogCapture capture;
        const auto config = parse_yml(client(), feed_url, fallback_url, build_settings());
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message, "get yml info failure");
        const auto messages = capture.messages(log::PARSER);
        // Six messages: the start, two feed attempts, the switch, and two attempts on the
        // fallback, so the fallback gets the same two tries.
        ASSERT_EQ(messages.size(), 6u);
        EXPECT_EQ(messages[3], "try to use " + fallback_url);
        EXPECT_TRUE(messages[5].starts_with("2 / 2, get " + fallback_url + " error ")) << messages[5];
    }
}

TEST_F(FeedParser, ABodyCutShortFailsWithTheTransferErrorAndNoFallback) {
    server_.route(FEED_PATH, [](const Request&) {
        Reply reply = Reply::text(200, fixture_feed(), "text/yaml");
        // The body breaks off after the response began. That is reported as a transfer error, not
        // the no-response failure, so the fallback is skipped.
        reply.delivery.break_after = 40;
        return reply;
    });
    serve_feed("/fallback.yml", fixture_feed());
    const std::string url = server_.url(FEED_PATH);
    const auto config = parse_yml(client(), url, server_.url("/fallback.yml"), build_settings());
    ASSERT_FALSE(config.has_value());
    EXPECT_NE(config.error().message, "get yml info failure");
    EXPECT_EQ(config.error().message.find("invalid type"), std::string::npos) << config.error().message;
    EXPECT_TRUE(server_.requests_for("/fallback.yml").empty());
}

TEST_F(FeedParser, DecodesByByteOrderMarkFirstThenByCharset) {
    const std::string feed = "version: 7.1\nfiles:\n  - {url: App.zip, sha512: c2hh, size: 1}\ncomponments: []\n";
    struct Case {
        std::string name;
        std::string body;
        std::string content_type;
        std::string version;
    };
    // A byte-order mark decides first and overrides any charset label. Without one, the label is
    // used, and an unknown label or no Content-Type means UTF-8. The Latin-1 row replaces only the
    // version line, and its byte E9 comes back as the UTF-8 pair C3 A9.
    const std::vector<Case> cases{
        {"utf-8 bom", "\xEF\xBB\xBF" + feed, "text/yaml", "7.1"},
        {"utf-16le bom beats charset", utf16le_with_bom(feed), "text/yaml; charset=utf-8", "7.1"},
        {"latin-1 label", "version: caf\xE9\n" + feed.substr(feed.find('\n') + 1), "text/yaml; charset=latin1",
         "caf\xC3\xA9"},
        {"unknown label is utf-8", feed, "text/yaml; charset=no-such-thing", "7.1"},
        {"no content type", feed, "", "7.1"},
    };
    for (const auto& c : cases) {
        // Capturing c by reference holds because the vector outlives each fetch. The Reply is
        // built by hand so the no-content-type case sends no header at all.
        server_.route(FEED_PATH, [&c](const Request&) {
            Reply reply;
            reply.body = c.body;
            if (!c.content_type.empty()) reply.headers.emplace_back("Content-Type", c.content_type);
            return reply;
        });
        const auto config = parse_yml(client(), server_.url(FEED_PATH), "", build_settings());
        ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().message;
        EXPECT_EQ(config->version, c.version) << c.name;
    }
}

class LocalFeed : public ::testing::Test {
protected:
    fs::path write_feed(std::string_view text) const {
        // The feed sits in an application folder, as a local feed beside an installer does.
        const fs::path path = dir_.path() / "application" / "latest-mac.yml";
        larkwell::testing::write_file(path, text);
        return path;
    }
    TempDir dir_;
};

TEST_F(LocalFeed, NamesEveryFileBesideTheFeedFile) {
    // An archive URL, even an absolute one, is reduced to its last path segment inside the feed
    // file's folder. The query "?t=1" is dropped, and "%20" is kept as written.
    const fs::path path = write_feed(R"(version: 1.0.0
files:
  - url: https://dl.example.com/dl/App-1.0.zip?t=1
    sha512: c2hh
    size: 10
componments:
  - {role: fonts, version: '1', url: 'https://cdn.example.com/c/My%20Fonts.7z', md5: '', size: 3}
)");
    const fs::path dir = path.parent_path();
    const log::LogCapture capture;
    const auto config = parse_yml_from_file(path, build_settings());
    ASSERT_TRUE(config.has_value()) << config.error().message;
    ASSERT_EQ(config->components.size(), 1u);
    EXPECT_EQ(config->components[0].archive.url, (dir / "My%20Fonts.7z").string());
    EXPECT_EQ(config->app, (Archive{.version = "1.0.0",
                                    .url = (dir / "App-1.0.zip").string(),
                                    .digest = sys::ExpectedDigest::from_text("c2hh"),
                                    .size = 10}));
    // The count is 2: the application archive plus one component.
    EXPECT_EQ(capture.messages(log::PARSER),
              (std::vector<std::string>{"start get feed info from " + path.string(),
                                        "parse " + path.string() + " finish, verison 1.0.0, component count 2"}));
}

TEST_F(LocalFeed, ABareFileNameResolvesAgainstTheCurrentFolder) {
    write_feed("version: 1\nfiles:\n  - {url: 'https://h/dl/App.zip', sha512: s, size: 1}\ncomponments: []\n");
    const fs::path previous = fs::current_path();
    // The current folder is restored before any ASSERT, so a failure cannot leave the process
    // inside a temporary folder that is about to be removed.
    fs::current_path(dir_.path() / "application");
    const auto config = parse_yml_from_file("latest-mac.yml", build_settings());
    fs::current_path(previous);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    // A bare file name has an empty parent, so the archive path is just "App.zip".
    EXPECT_EQ(config->app.url, "App.zip");
}

TEST_F(LocalFeed, RefusesWhatCannotBeRead) {
    const std::string good_files = "files:\n  - {url: 'https://h/dl/App.zip', sha512: s, size: 1}\n";
    struct Case {
        std::string name;
        std::optional<std::string> text;  // nullopt: no file at all
        std::string error;
    };
    // Unlike online reads, a local feed refuses relative archive URLs and URLs with no file name,
    // naming the field by its index. Text that is not UTF-8 is refused rather than decoded, and a
    // missing file reports the system's error text.
    const std::vector<Case> cases{
        {"missing file", std::nullopt, "No such file or directory"},
        {"invalid UTF-8", "version: \xff\xfe\n" + good_files + "componments: []\n", "valid UTF-8"},
        {"relative archive url", "version: 1\nfiles:\n  - {url: App.zip, sha512: s, size: 1}\ncomponments: []\n",
         "files[0].url"},
        {"archive url without a file name",
         "version: 1\nfiles:\n  - {url: 'https://h/', sha512: s, size: 1}\ncomponments: []\n", "files[0].url"},
        {"relative component url",
         "version: 1\n" + good_files + "componments:\n  - {role: r, version: v, url: c.7z, md5: '', size: 1}\n",
         "componments[0].url"},
        {"document error", "version: 1\n" + good_files, "missing field `componments`"},
        {"no files", "version: 1\nfiles: []\ncomponments: []\n", "files"},
    };
    // Each case gets a fresh folder, and when the text is nullopt no file is written at all.
    for (const auto& c : cases) {
        const TempDir dir;
        const fs::path path = dir.path() / "latest-mac.yml";
        if (c.text) larkwell::testing::write_file(path, *c.text);
        const auto config = parse_yml_from_file(path, build_settings());
        ASSERT_FALSE(config.has_value()) << c.name;
        EXPECT_NE(config.error().message.find(c.error), std::string::npos) << c.name << ": " << config.error().message;
    }
    EXPECT_FALSE(parse_yml_from_file("", build_settings()).has_value());
    EXPECT_FALSE(parse_yml_from_file(dir_.path(), build_settings()).has_value()) << "a folder is not a feed file";
}

}  // namespace
}  // namespace larkwell::feed
