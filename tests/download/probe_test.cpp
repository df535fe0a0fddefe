// The size probe: a GET of the file's first byte. What each answer means for
// the length (a 206's Content-Range, a 200's Content-Length, an empty file's
// 416), that a 206's connection goes back to the pool, and that the probe's
// byte never reaches the file.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/download_fixture.h"
#include "download/downloader.h"
#include "download/resume_record.h"
#include "net/http_client.h"
#include "support/fault_routes.h"
#include "support/http_server.h"
#include "support/paths.h"

using namespace larkwell;
using namespace larkwell::download;
using larkwell::testing::FileOptions;
using larkwell::testing::Reply;
using larkwell::testing::Request;
namespace fs = std::filesystem;
namespace lt = larkwell::testing;
using namespace std::chrono_literals;
using lt::download_client;
using lt::pattern;

namespace {

class Probe : public lt::DownloadTest {
protected:
    Result<ProbeAnswer> probe(const std::string& path, const net::HttpClient& client = download_client(),
                              std::stop_token stop = {}) {
        return probe_file(client, server.url(path), {{"X-Trace", "abc"}}, stop);
    }
};

// A 206 of one byte with these headers (and a Content-Length of 1, which is
// not the file's).
Reply first_byte(const lt::HeaderList& headers) {
    Reply reply = Reply::text(206, "x", "application/zip");
    for (const auto& header : headers) reply.headers.push_back(header);
    return reply;
}

}  // namespace

// The total is the N of "bytes 0-0/N"; without one the length is unknown (the
// caller plans from the feed's size); a total no file has is refused.
TEST_F(Probe, APartialAnswerGivesTheTotalOfItsContentRange) {
    struct Case {
        const char* name;
        std::optional<std::string> content_range;  // nullopt: none
        std::optional<std::uint64_t> length;
        std::optional<std::string> refused;  // the error's message
    };
    const std::vector<Case> cases{
        {"a total", "bytes 0-0/5000", 5000, std::nullopt},
        {"the unit's case and spaces", "BYTES  0-0/5000", 5000, std::nullopt},
        {"the largest signed 64-bit total", "bytes 0-0/9223372036854775807", 9223372036854775807u, std::nullopt},
        {"more than the byte asked", "bytes 0-99/5000", 5000, std::nullopt},
        {"an unknown total", "bytes 0-0/*", std::nullopt, std::nullopt},
        {"no Content-Range", std::nullopt, std::nullopt, std::nullopt},
        {"a total that is no number", "bytes 0-0/abc", std::nullopt, std::nullopt},
        {"a total with a sign", "bytes 0-0/+5000", std::nullopt, std::nullopt},
        {"a total with a trailing letter", "bytes 0-0/5000x", std::nullopt, std::nullopt},
        {"no range", "bytes */5000", std::nullopt, std::nullopt},
        {"another unit", "items 0-0/5000", std::nullopt, std::nullopt},
        {"a range backwards", "bytes 9-0/5000", std::nullopt, std::nullopt},
        {"a control character",
         "bytes 0-0/50\x01"
         "00",
         std::nullopt, std::nullopt},
        {"a negative total", "bytes 0-0/-5", std::nullopt, "download error: Content-Range bytes 0-0/-5"},
        {"an empty file with a byte", "bytes 0-0/0", std::nullopt, "download error: Content-Range bytes 0-0/0"},
        {"a total past 64 bits", "bytes 0-0/99999999999999999999", std::nullopt,
         "download error: Content-Range bytes 0-0/99999999999999999999"},
        {"a total short of the range", "bytes 0-99/50", std::nullopt, "download error: Content-Range bytes 0-99/50"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("/app-{}.zip", i);
        lt::HeaderList headers{{"ETag", "\"v7\""}};
        if (c.content_range) headers.emplace_back("Content-Range", *c.content_range);
        server.route(path, [headers](const Request&) { return first_byte(headers); });

        const auto answer = probe(path);

        const auto requests = server.requests_for(path);
        ASSERT_EQ(requests.size(), 1u) << "one request, not counted as a failure";
        EXPECT_EQ(requests[0].range(), "bytes=0-0");
        EXPECT_EQ(requests[0].header("X-Trace"), "abc") << "the extra headers go with it";
        if (c.refused) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().message, *c.refused);
            EXPECT_EQ(answer.error().kind, ErrorKind::server_status);
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer->length, c.length);
        EXPECT_EQ(answer->validator, "\"v7\"") << "the validator of the partial answer";
    }
    EXPECT_TRUE(lt::starting_with(messages(), "size probe ").empty());
}

// Which answer gives the length, in how many requests and on how many
// connections: a 206 is read to its end and its connection kept (the next
// request goes on it), a 200 is the whole file and left unread (its
// connection closes), an empty file's 416 is asked again without a range.
TEST_F(Probe, EachAnswerGivesItsLengthAndA206KeepsItsConnection) {
    const std::string body = pattern(20 * 1024 * 1024);
    FileOptions ignoring;
    ignoring.ignore_range = true;
    server.serve_bytes("/ranged.zip", body, FileOptions::typed("application/zip"));
    server.serve_bytes("/ignoring.zip", body, ignoring);
    server.serve_bytes("/empty.zip", "");
    server.route("/refusing.zip", [](const Request&) { return Reply::text(416, "<html>no</html>", "text/html"); });
    struct Case {
        const char* path;
        std::optional<std::uint64_t> length;  // nullopt: fails
        std::string error;
        std::vector<std::string> ranges;  // of the requests of one probe ("-": none)
        std::size_t connections;          // for two probes in a row
    };
    const std::vector<Case> cases{
        {"/ranged.zip", body.size(), "", {"bytes=0-0"}, 1},
        {"/ignoring.zip", body.size(), "", {"bytes=0-0"}, 2},
        {"/empty.zip", 0, "", {"bytes=0-0", "-"}, 2},
        {"/refusing.zip", std::nullopt, "download error: status 416", {"bytes=0-0", "-"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const net::HttpClient client = download_client();
        const std::size_t connections_before = server.connection_count();
        std::vector<Result<ProbeAnswer>> answers;
        for (int n = 0; n < 2; ++n) answers.push_back(probe(c.path, client));

        for (const auto& answer : answers) {
            if (!c.length) {
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error().message, c.error);
                EXPECT_EQ(answer.error().kind, ErrorKind::server_status);
                continue;
            }
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(answer->length, c.length);
        }
        std::vector<std::string> ranges;
        for (const auto& r : server.requests_for(c.path)) ranges.push_back(r.range().value_or("-"));
        std::vector<std::string> twice = c.ranges;
        twice.insert(twice.end(), c.ranges.begin(), c.ranges.end());
        EXPECT_EQ(ranges, twice);
        EXPECT_EQ(server.connection_count() - connections_before, c.connections);
    }
    EXPECT_TRUE(lt::starting_with(messages(), "size probe ").empty()) << "a 416 is no failed attempt";
}

// A 206 with more body than a byte (a server sending the rest of the file
// anyway, or stalling in it) is read only up to a small limit; its headers
// still answer the probe. The client here has no read limit: a probe that read
// on would wait for the stalled body until the test's stop.
TEST_F(Probe, APartialAnswerWithALongBodyIsCutAndStillAnswers) {
    const std::string body = pattern(4 * 1024 * 1024);
    server.route("/long.zip", [&](const Request&) {
        Reply reply;
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", fmt::format("bytes 0-{}/{}", body.size() - 1, body.size()));
        reply.body = body;
        reply.delivery = lt::Delivery::stalled_after(1024 * 1024);
        return reply;
    });
    const lt::StopAfter bound(120s);

    const auto answer = probe("/long.zip", download_client().with_timeout(std::nullopt), bound.token());

    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->length, body.size());
    EXPECT_EQ(server.requests_for("/long.zip").size(), 1u);
}

// The probe's byte is never written: a file resumed with its first bytes kept
// keeps them, also when the probe's answer carries another byte; and a
// complete download counts every byte once.
TEST_F(Probe, ItsByteIsNeverWrittenIntoTheFile) {
    const std::string body = pattern(3 * 1024 * 1024);
    const std::string url = server.url("/app.zip");
    server.route("/app.zip", [&](const Request& r) {
        Reply reply = lt::file_reply(r, body);
        if (lt::is_probe(r)) reply.body = std::string(1, static_cast<char>(~body[0]));
        return reply;
    });
    const std::uint64_t kept = 1024 * 1024;
    lt::write_file(dir / "app.zip.download", body.substr(0, kept));
    lt::write_file(dir / "app.zip.download.resume",
                   record_text({.url = url, .size = body.size(), .digest = "", .validator = "", .done = {{0, kept}}}));
    std::uint64_t counted = 0;

    auto resumed = fetch(url, DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}}, {}, &counted);

    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_TRUE(lt::read_file(resumed->path) == body) << "the kept first byte stays";
    EXPECT_EQ(counted, body.size());
    std::vector<std::string> ranges;
    for (const auto& r : server.requests_for("/app.zip")) ranges.push_back(r.range().value_or("-"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-0", fmt::format("bytes={}-{}", kept, body.size() - 1)}));

    remove_download(resumed->path);
    auto fresh = fetch(url, DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}}, {}, &counted);

    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_TRUE(lt::read_file(fresh->path) == body);
    EXPECT_EQ(counted, body.size()) << "every byte written once";
}
