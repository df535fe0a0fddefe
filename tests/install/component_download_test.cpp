// One component into the cache: attempts, the digest rule, the replacement
// digest from the configuration server's feed, the alternate host, local copies.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "download/resume_record.h"
#include "install/component_download.h"
#include "sandbox.h"
#include "support/fault_routes.h"
#include "support/http_server.h"

namespace larkwell::install {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::HttpServer;
using larkwell::testing::read_file;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::write_file;
using test::Sandbox;

// Exactly 40 bytes, matching the size of 40 that component() and config_feed() declare.
const std::string CONTENT = "the real component bytes, 40 bytes long.";
// Built from the business, product and brand that context() puts in AppInfo (video, vantrel,
// olvenna), so changing either side breaks the configuration-server lookups.
const std::string CONFIG_PATH = "/config/mac/video/vantrel/olvenna/latest-mac.yml";

// Each call overwrites the same scratch file before digesting it.
std::string md5_of(const std::string& bytes, const Sandbox& box) {
    const fs::path f = box.work("digest-input");
    write_file(f, bytes);
    return test::md5_hex(f);
}

// Same scratch file as md5_of; this digest comes back as base64 text, the other digest form the
// tests accept.
std::string sha512_of(const std::string& bytes, const Sandbox& box) {
    const fs::path f = box.work("digest-input");
    write_file(f, bytes);
    return test::sha512_base64(f);
}

// A minimal feed as the configuration server returns it: one application entry and one component
// under `role` with a relative url and size 40, matching CONTENT.
std::string config_feed(const std::string& role, const std::string& md5) {
    return "version: 1.0.0\nfiles:\n  - url: Olvenna-1.0.0.zip\n    sha512: abc\n    size: 10\n"
           "componments:\n  - role: " +
           role + "\n    version: 1.0.0\n    url: codecs.zip\n    md5: " + md5 + "\n    size: 40\n";
}

// The size probes (the first byte alone) open each download.
std::size_t downloads_of(const HttpServer& server, const std::string& path) {
    std::size_t count = 0;
    for (const auto& r : server.requests_for(path))
        if (larkwell::testing::is_probe(r)) ++count;
    return count;
}

// Per-test fixture of sandbox, loopback server, default settings and an empty cache folder. The
// run context is built lazily, so a test can still change settings first.
struct Harness {
    Sandbox box;
    HttpServer server;
    Settings settings = build_settings();
    fs::path cache = box.work("cache");

    Harness() { fs::create_directories(cache); }

    // The run's context, made at the first download (after the test set its
    // settings): its configuration-server URL is CONFIG_PATH on `server`.
    RunContext& context() {
        // Built on the first call only; every later call returns the same context.
        if (!context_) {
            // The empty path gives the server's root, so CONFIG_PATH is looked up on this same
            // server.
            settings.config_origin = server.url("");
            AppInfo info{.name = "Olvenna",
                         .appId = "com.olvenna.app",
                         .feedUrl = server.url("/release/latest-mac.yml"),
                         .business = "video",
                         .product = "vantrel",
                         .brand = "olvenna"};
            context_.emplace(info, settings);
        }
        return *context_;
    }
    // Runs one download; `counted` gets its byte count at the end.
    Result<FetchedArchive> run(const feed::Component& component, std::uint64_t* counted = nullptr) {
        download::ByteCounter progress;
        // The component's md5 text becomes the expected digest. The first test shows that empty
        // text, hex MD5 and base64 SHA-512 are all accepted here.
        const feed::Archive archive{.version = component.version,
                                    .url = component.url,
                                    .digest = sys::ExpectedDigest::from_text(component.md5),
                                    .size = component.size};
        auto result =
            download_componment(context(), feed::ArchiveKey::component(component.role), archive, cache, progress);
        // Read after the download returns, so it holds the total bytes counted, 40 for a complete
        // CONTENT.
        if (counted) *counted = progress.load();
        return result;
    }
    // Public so a test can emplace its own context, such as one for an offline feed, before the
    // first run().
    std::optional<RunContext> context_;
    // Role codecs, version 1.0.0 and size 40 unless the test edits the returned value.
    feed::Component component(const std::string& md5, const std::string& url_path = "/files/codecs.zip") const {
        return {.role = "codecs", .version = "1.0.0", .url = server.url(url_path), .md5 = md5, .size = 40};
    }
};

// One cache folder serves all three passes. clear_requests empties the server's request log so
// each pass counts only its own single probe.
TEST(ComponentDownload, AcceptsTheFirstDownloadThatMatchesTheDigestRule) {
    Harness h;
    h.server.serve_bytes("/files/codecs.zip", CONTENT);
    const std::string md5 = md5_of(CONTENT, h.box);
    const std::string sha = sha512_of(CONTENT, h.box);
    for (const std::string& expected : {std::string(), md5, sha}) {
        h.server.clear_requests();
        const log::LogCapture capture;
        std::uint64_t counted = 0;
        const Result<FetchedArchive> result = h.run(h.component(expected), &counted);
        ASSERT_TRUE(result) << expected;
        EXPECT_EQ(read_file(result->path), CONTENT);
        EXPECT_EQ(result->digest.text, expected);
        EXPECT_EQ(downloads_of(h.server, "/files/codecs.zip"), 1u);
        // The first request of a download carries the version as its query, t=1.0.0.
        EXPECT_EQ(h.server.requests_for("/files/codecs.zip").front().query, "t=1.0.0");
        EXPECT_EQ(counted, 40u);
        EXPECT_THAT(capture.messages(log::MAIN),
                    ::testing::ElementsAre(fmt::format("start download component codecs 1.0.0, url: {} md5: {}",
                                                       h.server.url("/files/codecs.zip"), expected),
                                           "try download 1/3 codecs", "end download component codecs"));
    }
}

// A resumed file is judged by its digest like any other: bytes a record
// vouched for wrongly are deleted and the file is fetched again from byte 0.
TEST(ComponentDownload, AResumedFileThatFailsItsDigestIsDownloadedAgainFromTheStart) {
    Harness h;
    h.server.serve_bytes("/files/codecs.zip", CONTENT);
    const std::string md5 = md5_of(CONTENT, h.box);
    const std::string url = h.server.url("/files/codecs.zip") + "?t=1.0.0";
    // 40 bytes of 'x' plus a record claiming bytes 0-40 are done make the partial file look
    // complete while its digest cannot match.
    write_file(h.cache / "codecs.zip.download", std::string(40, 'x'));
    write_file(h.cache / "codecs.zip.download.resume",
               download::record_text({.url = url, .size = 40, .digest = md5, .done = {{0, 40}}}));
    const log::LogCapture capture;

    const Result<FetchedArchive> result = h.run(h.component(md5));

    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(result->path), CONTENT);
    EXPECT_EQ(std::ranges::count_if(capture.messages(log::MAIN),
                                    [](const std::string& m) { return m.starts_with("codecs md5 not match: "); }),
              1);
    std::vector<std::string> ranges;
    for (const auto& r : h.server.requests_for("/files/codecs.zip")) ranges.push_back(r.range().value_or("<none>"));
    // The first attempt sends only its probe, since the record says nothing is missing. The digest
    // then fails and the file is deleted, and the second attempt probes again and fetches all of
    // bytes 0-39.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-0", "bytes=0-0", "bytes=0-39"}));
}

// The feed's digest is wrong. The first two attempts fetch identical bytes, which leads to one
// configuration-server lookup whose digest the third attempt then matches.
TEST(ComponentDownload, TakesTheConfigurationServersDigestAfterTheSameWrongContentTwice) {
    Harness h;
    h.server.serve_bytes("/files/codecs.zip", CONTENT);
    const std::string real = md5_of(CONTENT, h.box);
    const std::string wrong = "0123456789abcdef0123456789abcdef";
    h.server.route(CONFIG_PATH, [&](const Request&) { return Reply::text(200, config_feed("codecs", real)); });
    const log::LogCapture capture;

    const Result<FetchedArchive> result = h.run(h.component(wrong));

    ASSERT_TRUE(result);
    EXPECT_EQ(result->digest.text, real);
    EXPECT_EQ(downloads_of(h.server, "/files/codecs.zip"), 3u);
    EXPECT_EQ(h.server.requests_for(CONFIG_PATH).size(), 1u);
    const auto messages = capture.messages(log::MAIN);
    // The log line shows the computed digest first and the expected one second, once per failed
    // attempt.
    EXPECT_EQ(std::ranges::count(messages, fmt::format("codecs md5 not match: {} != {}", real, wrong)), 2);
    EXPECT_THAT(messages, ::testing::Contains("codecs get md5 from alternate url: " + real));
    EXPECT_THAT(capture.messages(log::PARSER), ::testing::Contains("found alternate component codecs, md5 " + real));
    EXPECT_THAT(messages, ::testing::Contains("try download 3/3 codecs"));
}

TEST(ComponentDownload, StopsTheAttemptsWhenTheConfigurationServerHasNoSuchRole) {
    Harness h;
    h.server.serve_bytes("/files/codecs.zip", CONTENT);
    // The configuration copy lists only role other, so the lookup for codecs fails.
    h.server.route(CONFIG_PATH, [&](const Request&) { return Reply::text(200, config_feed("other", "x")); });
    const log::LogCapture capture;

    const Result<FetchedArchive> result = h.run(h.component("0123456789abcdef0123456789abcdef"));

    EXPECT_FALSE(result);
    // Only two attempts: the failed lookup ends the loop before a third, and no alternate-host
    // attempt follows.
    EXPECT_EQ(downloads_of(h.server, "/files/codecs.zip"), 2u);
    EXPECT_TRUE(capture.contains("get md5 from alternate url error"));
    EXPECT_FALSE(capture.contains("try download 3/3 codecs"));
    EXPECT_THAT(capture.messages(),
                ::testing::Not(::testing::Contains(::testing::StartsWith("try download from alternate url"))));
    // The rejected file does not stay to fill the disk; the failure says why.
    EXPECT_TRUE(fs::is_empty(h.cache));
    ASSERT_FALSE(result);
    // The failure keeps the digest kind and the mismatch text of the last attempt.
    EXPECT_EQ(result.error().kind, ErrorKind::digest);
    EXPECT_TRUE(result.error().message.starts_with("codecs md5 not match: ")) << result.error().message;
}

TEST(ComponentDownload, TriesTheAlternateHostOnceAfterThreeDifferentWrongContents) {
    // "dl.localhost" resolves to the loopback address like every *.localhost
    // name, so one server plays both hosts; the Host header tells them apart.
    Harness h;
    // Pointing the alternate host at the loopback address lets the same server answer the requests
    // meant for it.
    h.settings.alt_download_host = "127.0.0.1";
    std::atomic<int> attempts{0};
    h.server.route("/files/codecs.zip", [&](const Request& r) {
        const std::string host = r.header("Host").value_or("");
        if (host.starts_with("127.0.0.1")) return larkwell::testing::file_reply(r, CONTENT);
        // Only probes advance the count, so a probe and the body that follows it in the same
        // attempt carry the same variant.
        if (larkwell::testing::is_probe(r)) ++attempts;
        std::string variant = CONTENT;
        variant[0] = static_cast<char>('0' + attempts.load());
        return larkwell::testing::file_reply(r, variant);
    });
    feed::Component component = h.component(md5_of(CONTENT, h.box));
    // A host containing dl. The next test uses the server's plain address with the same setting
    // and gets no alternate attempt.
    component.url = "http://dl.localhost:" + std::to_string(h.server.port()) + "/files/codecs.zip";
    const log::LogCapture capture;

    const Result<FetchedArchive> result = h.run(component);

    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(result->path), CONTENT);
    EXPECT_EQ(attempts.load(), 3);
    // Three different wrong contents never ask the configuration server; only the same wrong
    // content twice does, as in the earlier test.
    EXPECT_TRUE(h.server.requests_for(CONFIG_PATH).empty());
    const std::string alternate = h.server.url("/files/codecs.zip");
    EXPECT_TRUE(capture.contains("try download from alternate url: " + alternate));
    for (const auto& r : h.server.requests_for("/files/codecs.zip")) {
        if (r.header("Host").value_or("").starts_with("127.0.0.1")) {
            // Requests to the alternate host carry no t= version query.
            EXPECT_EQ(r.query, "");
        }
    }
}

TEST(ComponentDownload, GivesUpAfterThreeFailuresWithoutAnotherHostForAUrlWithoutDl) {
    Harness h;
    h.settings.alt_download_host = "127.0.0.1";
    const log::LogCapture capture;
    // The server answers this path with status 404, as the expected log lines show.
    const Result<FetchedArchive> result = h.run(h.component("", "/status/404"));
    EXPECT_FALSE(result);
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(capture.contains(
            fmt::format("Failed to download {}/3 {}: download error: status 404", i, h.server.url("/status/404"))));
    EXPECT_EQ(h.server.request_count(), 3u);  // one refused size probe per attempt
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error(ErrorKind::server_status, "download error: status 404"));
    // The closing log line is written even when the download fails.
    EXPECT_EQ(capture.messages(log::MAIN).back(), "end download component codecs");
}

TEST(ComponentDownload, CopiesALocalFileOfAnOfflineFeedUnderTheRolesNameAndChecksItsDigest) {
    Harness h;
    // The source file's name differs from the role, and the copy is expected under the role's
    // name.
    const fs::path source = h.box.work("application") / "codecs-1.0.zip";
    write_file(source, CONTENT);
    // An offline feed: its location is a file.
    h.context_.emplace(AppInfo{.name = "Olvenna",
                               .appId = "com.olvenna.app",
                               .feedUrl = (h.box.work("application") / "latest-mac.yml").string(),
                               .business = "video",
                               .product = "vantrel",
                               .brand = "olvenna"},
                       h.settings);
    // A plain absolute path and the real MD5, so the first run() copies the file rather than
    // downloading it.
    feed::Component component{
        .role = "codecs", .version = "1", .url = source.string(), .md5 = test::md5_hex(source), .size = 40};
    const log::LogCapture capture;
    std::uint64_t counted = 0;

    const Result<FetchedArchive> copied = h.run(component, &counted);

    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->path, (h.cache / "codecs").string());
    EXPECT_EQ(read_file(h.cache / "codecs"), CONTENT);
    // Copied bytes are counted like downloaded ones: 40.
    EXPECT_EQ(counted, 40u);
    EXPECT_TRUE(capture.contains("copy " + source.string() + " success"));
    EXPECT_EQ(h.server.request_count(), 0u);

    // A copy that fails its digest is refused and deleted.
    component.md5 = "ffffffffffffffffffffffffffffffff";
    // The same cache path is reused. The wrong digest makes the copy fail and be removed.
    EXPECT_FALSE(h.run(component).has_value());
    EXPECT_TRUE(capture.contains("codecs md5 not match: " + test::md5_hex(source) + " != " + component.md5));
    EXPECT_FALSE(fs::exists(h.cache / "codecs"));

    // A path that does not exist fails at the copy step, and the log names the path followed by
    // the error.
    component.url = (h.box.work("application") / "missing.zip").string();
    const Result<FetchedArchive> missing = h.run(component);
    EXPECT_FALSE(missing);
    EXPECT_THAT(capture.messages(log::MAIN),
                ::testing::Contains(::testing::StartsWith("copy " + component.url + " error: ")));
}

// An online feed names no local files: "x:payload.7z" is neither copied nor fetched.
TEST(ComponentDownload, AnOnlineFeedsLocationThatIsNotHttpIsRefused) {
    Harness h;
    const fs::path source = h.box.work("application") / "payload.7z";
    write_file(source, CONTENT);
    // With an online feed, neither a non-http scheme nor an absolute local path is accepted.
    for (const std::string& url : {std::string("x:payload.7z"), source.string()}) {
        feed::Component component{.role = "codecs", .version = "1", .url = url, .md5 = "", .size = 40};
        const log::LogCapture capture;
        EXPECT_FALSE(h.run(component).has_value()) << url;
        EXPECT_TRUE(capture.contains("Invalid download url: " + log::quoted(url))) << url;
        EXPECT_FALSE(fs::exists(h.cache / "codecs"));
    }
}

// A range that runs out of attempts fails its file: a short file is never
// taken, not even when the feed gives no digest to catch it.
// A range that gets nowhere runs out of attempts: the file is refused and
// nothing stays. One that advances a little on every answer keeps its bytes:
// the next attempt continues where the last one stopped and completes it.
TEST(ComponentDownload, AFileWhoseRangeRunsOutOfAttemptsIsRefusedUnlessTheNextAttemptCanContinueIt) {
    // Each scenario runs once without a digest and once with the right MD5, so the outcome cannot
    // depend on a digest check.
    for (const std::string& expected : {std::string(), md5_of(CONTENT, Sandbox())}) {
        SCOPED_TRACE("expected digest " + expected);
        {
            Harness h;
            // broken_after(0): every answer breaks before its first byte, so no attempt advances
            // and all three fail at byte 0.
            h.server.serve_bytes("/files/codecs.zip", CONTENT,
                                 larkwell::testing::FileOptions::with(larkwell::testing::Delivery::broken_after(0)));
            const log::LogCapture capture;
            const Result<FetchedArchive> result = h.run(h.component(expected));
            EXPECT_FALSE(result);
            EXPECT_TRUE(fs::is_empty(h.cache)) << "nothing is left in the cache";
            for (int i = 1; i <= 3; ++i)
                EXPECT_THAT(capture.messages(log::MAIN),
                            ::testing::Contains(::testing::HasSubstr(
                                fmt::format("Failed to download {}/3 {}: download error: bytes 0-39: stopped at byte 0",
                                            i, h.server.url("/files/codecs.zip")))));
        }
        {
            Harness h;
            // broken_after(10): each answer gives 10 bytes before breaking. Attempt 1 ends at byte
            // 30, and the next attempt asks only for bytes 30-39, which finishes the 40-byte file.
            h.server.serve_bytes("/files/codecs.zip", CONTENT,
                                 larkwell::testing::FileOptions::with(larkwell::testing::Delivery::broken_after(10)));
            const log::LogCapture capture;
            const Result<FetchedArchive> result = h.run(h.component(expected));
            ASSERT_TRUE(result);
            EXPECT_EQ(read_file(result->path), CONTENT);
            EXPECT_THAT(capture.messages(log::MAIN),
                        ::testing::Contains(::testing::HasSubstr(
                            fmt::format("Failed to download 1/3 {}: download error: bytes 0-39: stopped at byte 30",
                                        h.server.url("/files/codecs.zip")))));
            // The last request resumes from byte 30 instead of starting again from 0.
            EXPECT_EQ(h.server.requests_for("/files/codecs.zip").back().range(), "bytes=30-39");
        }
    }
}

// The configuration server's copy belongs to the run: fetched when first
// needed, then reused by every later lookup of the run; a failed fetch is not
// kept, so a later lookup asks again.
TEST(ComponentDownload, TheConfigurationServersCopyIsFetchedOncePerRunResolvesAgainstTheFeedUrlAndAFailureIsNotKept) {
    Harness h;
    std::atomic<int> asked{0};
    h.server.route(CONFIG_PATH, [&](const Request&) {
        // The first fetch returns text that is not a feed. Every later fetch returns a copy
        // listing codecs with digest abc plus the application archive.
        return ++asked == 1 ? Reply::text(200, "not: [a feed") : Reply::text(200, config_feed("codecs", "abc"));
    });

    // The parse failure makes this lookup fail and is not kept, so the next call fetches again.
    EXPECT_FALSE(get_alternate_component(h.context(), feed::ArchiveKey::component("codecs")));
    auto found = get_alternate_component(h.context(), feed::ArchiveKey::component("codecs"));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->digest.text, "abc");
    // Answered from the copy already held, with no further fetch.
    auto app = get_alternate_component(h.context(), feed::ArchiveKey::application());
    ASSERT_TRUE(app) << app.error().message;
    // Its relative locations resolve against the feed URL, as configuration
    // servers publish their copies.
    EXPECT_EQ(app->url, h.server.url("/release/Olvenna-1.0.0.zip"));
    // A role absent from the held copy fails without a new fetch, so asked stays at 2.
    EXPECT_FALSE(get_alternate_component(h.context(), feed::ArchiveKey::component("fonts")));
    EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace larkwell::install
