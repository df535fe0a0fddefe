// Downloads against servers that behave like real release hosts rather than an
// ideal loopback: ranges whose first byte comes late, a busy edge answering
// 503/429 with Retry-After, URLs signed anew for every feed request, files
// replaced while they are fetched, answers without Content-Length, and the
// connections a release costs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/task.h"
#include "download/downloader.h"
#include "download/piece_download.h"
#include "net/http_client.h"
#include "download/download_fixture.h"
#include "support/fault_routes.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "system/digest.h"

using namespace larkwell;
using namespace larkwell::download;
using larkwell::testing::FileOptions;
using larkwell::testing::HttpServer;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::TempDir;
namespace fs = std::filesystem;
namespace lt = larkwell::testing;
using namespace std::chrono_literals;
using lt::download_client;
using lt::pattern;

namespace {

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The bytes a request's Range header asks for in a file of `size` bytes.
std::uint64_t asked(const Request& request, std::uint64_t size) { return lt::reply_body_length(request, size); }

// A file on a release host that may be replaced while it is fetched: every
// answer carries its validators, and If-Range is honoured as servers do (the
// range while the validator matches, the whole current file otherwise).
class HostedFile {
public:
    HostedFile(std::string bytes, lt::HeaderList validators) { replace(std::move(bytes), std::move(validators)); }

    void replace(std::string bytes, lt::HeaderList validators) {
        std::lock_guard lock(mutex_);
        bytes_ = std::make_shared<const std::string>(std::move(bytes));
        validators_ = std::move(validators);
    }

    Reply answer(const Request& request) const {
        std::shared_ptr<const std::string> bytes;
        FileOptions options;
        {
            std::lock_guard lock(mutex_);
            bytes = bytes_;
            options.extra_headers = validators_;
        }
        Request asked = request;
        if (const auto if_range = request.header("If-Range"); if_range && *if_range != current(options.extra_headers))
            std::erase_if(asked.headers, [](const auto& header) { return header.first == "Range"; });
        return lt::file_reply(asked, *bytes, options);
    }

private:
    // What If-Range is compared with: the strong ETag, else Last-Modified.
    static std::string current(const lt::HeaderList& validators) {
        std::string date;
        for (const auto& [name, value] : validators) {
            if (name == "ETag" && !value.starts_with("W/")) return value;
            if (name == "Last-Modified") date = value;
        }
        return date;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> bytes_;
    lt::HeaderList validators_;
};

std::string http_date(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

class ReleaseHost : public lt::DownloadTest {
protected:
    Result<Downloaded> download(const std::string& url, const DownloadOptions& options = {}) {
        return fetch(url, options);
    }
};

}  // namespace

// A server that starts every answer of one range late (a scanning proxy, an
// edge filling the range from its origin) is waited for: the idle connection
// helps with the back half, but does not cancel and ask again a request that
// is still waiting for its answer, so the run ends and asks for each byte
// about once. On a near host each request is one piece; on a far one (and on
// a loaded machine, whose loopback answers look far) a request covers several
// pieces and the next one leaves early on the spare connection, so the late
// byte may come with a request that starts pieces before it.
TEST_F(ReleaseHost, ARangeWhoseAnswerStartsLateIsWaitedForNotTakenOverAgainAndAgain) {
    const std::string body = pattern(SINGLE_CONNECTION_LIMIT + 1);  // two connections, the last piece 2 MiB
    const PiecePlan plan = plan_pieces(body.size());
    ASSERT_EQ(plan.connections, 2u);
    const std::uint64_t late_first = plan.pieces.back().first;
    struct Case {
        const char* name;
        lt::Delivery others;  // how every other answer comes
    };
    lt::Delivery far = lt::Delivery::paced(256 * 1024, 4ms);  // about 64 MiB/s a connection
    far.head_delay = 40ms;
    const std::vector<Case> cases{{"a near host", lt::Delivery{}}, {"a far host", far}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("/app-{}.zip", i);
        // Whichever request carries the late piece's first byte is answered late.
        const auto carries_late_byte = [&](const Request& r) {
            const auto start = lt::range_start(r);
            return start && *start <= late_first && late_first < *start + asked(r, body.size());
        };
        server.route(path, [&](const Request& r) {
            FileOptions options = FileOptions::with(c.others);
            if (carries_late_byte(r)) options.delivery.head_delay = 3500ms;
            return lt::file_reply(r, body, options);
        });
        // A run that never ends fails here instead of hanging (generous: sanitizers are slow).
        const lt::StopAfter bound(120s);

        auto done = download(server.url(path),
                             DownloadOptions{.expected_size = body.size(), .stop = bound.token(), .digest = {}});

        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_TRUE(lt::read_file(done->path) == body);
        const auto requests = server.requests_for(path);
        std::vector<std::string> asked_for;
        for (const auto& r : requests) asked_for.push_back(lt::is_probe(r) ? "probe" : *r.range());
        const std::string listing = fmt::format("{}", fmt::join(asked_for, ", "));
        EXPECT_GE(std::ranges::count_if(requests, carries_late_byte), 1) << listing;
        // A request asked again (a takeover of one still waiting) starts where
        // the waiting one did; a helper's back half starts inside it (and may
        // carry the late byte too when the late request covered several pieces).
        std::set<std::uint64_t> starts;
        std::uint64_t bytes_asked = 0;
        for (const auto& r : requests) {
            if (lt::is_probe(r)) continue;
            EXPECT_TRUE(starts.insert(*lt::range_start(r)).second) << *r.range() << " was asked again: " << listing;
            bytes_asked += asked(r, body.size());
        }
        EXPECT_LT(bytes_asked, body.size() * 3 / 2) << listing;
        EXPECT_FALSE(any_contains(messages(), "taken over from a stalled connection"));
    }
}

// A busy edge (503 or 429 with Retry-After, in seconds or as a date) is given
// the time it asks for: the piece waits before its next attempt instead of
// spending its three attempts within a tenth of a second, and the log names
// the status and the wait.
TEST_F(ReleaseHost, ABusyEdgeIsAskedAgainAfterItsRetryAfterAndTheDownloadSucceeds) {
    const std::string body = pattern(3 * PIECE_SIZE - 1000);  // one connection, three pieces
    struct Case {
        const char* name;
        int status;
        std::function<std::string()> retry_after;
    };
    const std::vector<Case> cases{
        {"503, Retry-After in seconds", 503, [] { return std::string("1"); }},
        {"429, Retry-After as an HTTP date", 429, [] { return http_date(std::chrono::system_clock::now() + 2s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("/busy-{}.zip", c.status);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> busy_answers;
        std::optional<std::chrono::steady_clock::time_point> busy_since;
        server.route(path, [&](const Request& r) {
            if (lt::range_start(r) == PIECE_SIZE) {
                std::lock_guard lock(mutex);
                const auto now = std::chrono::steady_clock::now();
                if (!busy_since) busy_since = now;
                if (now - *busy_since < 2500ms) {  // busy for 2.5 s
                    busy_answers.push_back(now);
                    Reply busy = Reply::text(c.status, "<html>busy</html>", "text/html");
                    busy.headers.emplace_back("Retry-After", c.retry_after());
                    return busy;
                }
            }
            return lt::file_reply(r, body);
        });

        auto done = download(server.url(path), DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_TRUE(lt::read_file(done->path) == body);
        ASSERT_GE(busy_answers.size(), 1u);
        EXPECT_LE(busy_answers.size(), 2u) << "three attempts cover 2.5 s of a busy edge";
        for (std::size_t i = 1; i < busy_answers.size(); ++i) EXPECT_GE(busy_answers[i] - busy_answers[i - 1], 950ms);
        const auto waits = lt::starting_with(messages(), fmt::format("bytes {}-", PIECE_SIZE));
        ASSERT_FALSE(waits.empty());
        EXPECT_TRUE(any_contains(waits, fmt::format("before attempt 2/3 (status {}, Retry-After ", c.status)))
            << fmt::format("{}", fmt::join(waits, "\n"));
    }
}

// Which validator a file gets: a strong ETag, else Last-Modified; a weak ETag
// is none. It is sent as If-Range with every range of the file.
TEST_F(ReleaseHost, EveryRangeCarriesTheFilesStrongValidatorAsIfRange) {
    const std::string body = pattern(20 * 1024 * 1024);
    const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        lt::HeaderList validators;
        std::optional<std::string> if_range;
    };
    const std::vector<Case> cases{
        {"strong ETag", {{"ETag", "\"a1b2\""}, {"Last-Modified", date}}, "\"a1b2\""},
        {"weak ETag and Last-Modified", {{"ETag", "W/\"a1b2\""}, {"Last-Modified", date}}, date},
        {"weak ETag alone", {{"ETag", "W/\"a1b2\""}}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = fmt::format("/app-{}.zip", i);
        auto file = std::make_shared<HostedFile>(body, cases[i].validators);
        server.route(path, [file](const Request& r) { return file->answer(r); });

        auto done = download(server.url(path));

        ASSERT_TRUE(done.has_value()) << done.error().message;
        const auto requests = server.requests_for(path);
        ASSERT_EQ(requests.size(), 4u);  // the probe, three pieces
        EXPECT_EQ(requests[0].header("If-Range"), std::nullopt);
        for (std::size_t r = 1; r < requests.size(); ++r) EXPECT_EQ(requests[r].header("If-Range"), cases[i].if_range);
    }
}

// A file replaced on the server between two pieces: the range asked under
// If-Range comes back whole (200), and the download starts again from byte 0
// with the new validator. Bytes of two versions are never mixed, also when
// the feed gives no digest to catch them.
TEST_F(ReleaseHost, AFileReplacedWhileItIsFetchedStartsAgainAndIsNeverMixed) {
    const std::string first = pattern(20 * 1024 * 1024, 1);
    const std::string second = pattern(20 * 1024 * 1024, 2);
    auto file = std::make_shared<HostedFile>(first, lt::HeaderList{{"ETag", "\"v1\""}});
    std::atomic<bool> replaced{false};
    server.route("/app.zip", [&, file](const Request& r) {
        if (lt::range_start(r) == PIECE_SIZE && !replaced.exchange(true)) file->replace(second, {{"ETag", "\"v2\""}});
        return file->answer(r);
    });

    auto done = download(server.url("/app.zip"));

    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(lt::read_file(done->path) == second) << "the new version alone";
    const auto requests = server.requests_for("/app.zip");
    std::vector<std::string> if_ranges;
    for (const auto& r : requests) if_ranges.push_back(r.header("If-Range").value_or(lt::is_probe(r) ? "probe" : "-"));
    EXPECT_EQ(if_ranges,
              (std::vector<std::string>{"probe", "\"v1\"", "\"v1\"", "probe", "\"v2\"", "\"v2\"", "\"v2\""}));
    EXPECT_TRUE(any_contains(messages(), server.url("/app.zip") + " changed on the server: "));
}

// A URL signed anew for every feed request (another query, the same path,
// bytes and ETag) continues where the last run stopped; without a validator
// the query may be what names the version, and the download starts afresh.
TEST_F(ReleaseHost, ANewlySignedUrlForTheSameBytesResumesWhereTheLastRunStopped) {
    const std::string body = pattern(3 * 1024 * 1024);
    struct Case {
        const char* name;
        lt::HeaderList validators;
        bool resumes;
    };
    const std::vector<Case> cases{
        {"with a strong ETag", {{"ETag", "\"5f3a\""}}, true},
        {"without a validator", {}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TempDir here;
        const std::string path = fmt::format("/release/app-{}.zip", i);
        std::atomic<bool> stalling{true};
        server.route(path, [&](const Request& r) {
            FileOptions options;
            options.extra_headers = c.validators;
            if (!lt::is_probe(r) && stalling) options.delivery = lt::Delivery::stalled_after(1024 * 1024);
            return lt::file_reply(r, body, options);
        });
        const fs::path partial = here / fmt::format("app-{}.zip.download", i);
        std::stop_source stop;
        std::jthread stopper([&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            const auto written = [&] {
                std::error_code ec;
                const auto size = fs::file_size(partial, ec);
                return ec ? 0 : size;
            };
            while (written() < WRITE_CHUNK && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            stop.request_stop();
        });
        ByteCounter progress;
        const DownloadOptions first_run{.expected_size = body.size(), .stop = stop.get_token(), .digest = {}};
        auto killed = download_file("installer", server.url(path) + "?Signature=first&Expires=1", here.path(),
                                    download_client(), {}, progress, first_run);
        stopper.join();
        ASSERT_FALSE(killed.has_value());
        ASSERT_GE(fs::file_size(partial), WRITE_CHUNK);
        stalling = false;
        const std::size_t before = server.requests_for(path).size();

        const std::string signed_again = server.url(path) + "?Signature=second&Expires=2";
        auto again = download_file("installer", signed_again, here.path(), download_client(), {}, progress,
                                   DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_TRUE(lt::read_file(again->path) == body);
        const auto requests = server.requests_for(path);
        ASSERT_GT(requests.size(), before + 1);
        const Request& first_range = requests[before + 1];
        if (c.resumes) {
            EXPECT_TRUE(any_contains(messages(), "resume " + signed_again + " from offsets "));
            EXPECT_GE(lt::range_start(first_range).value_or(0), WRITE_CHUNK);
            EXPECT_EQ(first_range.header("If-Range"), "\"5f3a\"") << "the record's validator guards the kept bytes";
        } else {
            EXPECT_TRUE(any_contains(messages(), "not resuming " + signed_again + ": the record is of another URL"));
            EXPECT_EQ(first_range.range(), "bytes=0-" + std::to_string(body.size() - 1));
        }
    }
}

// An answer without a length (chunked, its first byte's Content-Range
// "bytes 0-0/*") does not make the file one open-ended stream when the feed
// gives the size: the pieces are planned from it, and the download keeps a
// resume record like any other.
TEST_F(ReleaseHost, WithoutContentLengthThePiecesArePlannedFromTheFeedsSize) {
    const std::string body = pattern(20 * 1024 * 1024);
    FileOptions chunked;
    chunked.delivery.framing = lt::Framing::chunked;
    server.route("/app.zip", [&](const Request& r) {
        Reply reply = lt::file_reply(r, body, chunked);
        if (lt::is_probe(r))
            for (auto& [name, value] : reply.headers)
                if (name == "Content-Range") value = "bytes 0-0/*";
        return reply;
    });

    auto done =
        download(server.url("/app.zip"), DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(lt::read_file(done->path) == body);
    std::vector<std::string> ranges;
    for (const auto& r : server.requests_for("/app.zip")) ranges.push_back(r.range().value_or("<none>"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-0", "bytes=0-8388607", "bytes=8388608-16777215",
                                                "bytes=16777216-20971519"}));
    EXPECT_TRUE(fs::exists(dir / "app.zip.download.resume")) << "a record, as for a file of known length";
}

// The connections a release costs, counted at the server: the installation
// shares one client between its downloads, and every request of a file goes
// on a connection the pool kept, the size probe's too (its one byte is read,
// and a piece goes on its connection); a new one only for a connection cut
// while it was reading, and for a file's spare when the host's answers come
// slowly. A file opens no more connections than its plan.
TEST_F(ReleaseHost, DownloadsSharingAClientReuseTheirConnectionsForEveryPiece) {
    const std::string body = pattern(60 * 1024 * 1024 + 1);  // three connections, eight pieces each
    const PiecePlan plan = plan_pieces(body.size());
    constexpr std::size_t FILES = 2;  // six connections at once: more than libcurl's default pool
    // About 80 ms a piece, so that the files' connections are busy at the same time.
    const FileOptions paced = FileOptions::with(lt::Delivery::paced(1024 * 1024, 10ms));
    for (std::size_t i = 0; i < FILES; ++i) server.serve_bytes(fmt::format("/c{}.zip", i), body, paced);
    const net::HttpClient shared = download_client();
    std::vector<Task<Result<Downloaded>>> running;
    std::vector<std::unique_ptr<TempDir>> folders;
    std::vector<std::unique_ptr<ByteCounter>> counters;
    for (std::size_t i = 0; i < FILES; ++i) {
        folders.push_back(std::make_unique<TempDir>());
        counters.push_back(std::make_unique<ByteCounter>());
    }
    for (std::size_t i = 0; i < FILES; ++i) {
        running.push_back(spawn([&, i] {
            return download_file("c", server.url(fmt::format("/c{}.zip", i)), folders[i]->path(), shared, {},
                                 *counters[i], DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});
        }));
    }
    for (auto& task : running) {
        auto result = task.wait();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << (*result).error().message;
    }

    const auto requests = server.requests();
    std::size_t cut_offs = 0;                      // requests for the back half of a running piece
    std::map<std::size_t, std::size_t> pieces_on;  // connection -> piece requests on it
    for (const auto& r : requests) {
        if (const auto start = lt::range_start(r); start && *start % PIECE_SIZE != 0) ++cut_offs;
        if (!lt::is_probe(r)) ++pieces_on[r.connection];
    }
    // A loaded machine's loopback can answer as slowly as a far host: then
    // each file may open its spare.
    const bool looked_far = any_contains(messages(), ": answers take ");
    const std::string listing =
        fmt::format("{} requests on {} connections", requests.size(), server.connection_count());
    EXPECT_LE(server.connection_count(), FILES * (plan.connections + (looked_far ? PRE_SEND_SPARES : 0)) + cut_offs)
        << listing;
    for (const auto& r : requests) {
        if (lt::is_probe(r)) {
            EXPECT_TRUE(pieces_on.contains(r.connection)) << "a probe on a connection of its own; " << listing;
        }
    }
}

// A host whose answers each take a round trip: once the connection has
// measured it, one request covers several free pieces, so that the round trip
// is not paid per 8 MiB; every byte is still asked for once.
TEST_F(ReleaseHost, OnAHostWithLongRoundTripsOneRequestCoversSeveralPieces) {
    const std::string body = pattern(5 * PIECE_SIZE);  // one connection, five pieces
    server.serve_bytes("/app.zip", body, FileOptions::with(lt::Delivery::headers_after(40ms)));

    auto done =
        download(server.url("/app.zip"), DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(lt::read_file(done->path) == body);
    std::vector<std::string> ranges;
    std::uint64_t bytes_asked = 0;
    for (const auto& r : server.requests_for("/app.zip")) {
        if (lt::is_probe(r)) continue;
        ranges.push_back(*r.range());
        bytes_asked += asked(r, body.size());
    }
    EXPECT_EQ(bytes_asked, body.size());
    // The first GROW_SAMPLES pieces measure the round trip; the rest is one request.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-25165823",
                                                "bytes=25165824-41943039"}));
}

// On a host far away the next request leaves while the running one's last
// bytes arrive: it goes on a second connection (the first is still busy, or
// libcurl would reuse it), and the slot reads on without an idle round trip.
// The file stays one connection's work: never more than the plan's connection
// and its spare, every byte asked once.
TEST_F(ReleaseHost, OnAHostFarAwayTheNextRequestIsSentBeforeTheRunningOneEnds) {
    const std::string body = pattern(3 * PIECE_SIZE);  // one connection, three pieces
    ASSERT_EQ(plan_pieces(body.size()).connections, 1u);
    // Each answer waits 100 ms; a piece then takes about 0.3 s.
    FileOptions far = FileOptions::with(lt::Delivery::paced(256 * 1024, 10ms));
    far.delivery.head_delay = 100ms;
    server.serve_bytes("/app.zip", body, far);

    auto done =
        download(server.url("/app.zip"), DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(lt::read_file(done->path) == body);
    const auto requests = server.requests_for("/app.zip");
    std::set<std::size_t> connections;
    std::uint64_t bytes_asked = 0;
    for (const auto& r : requests) {
        if (lt::is_probe(r)) continue;
        connections.insert(r.connection);
        bytes_asked += asked(r, body.size());
    }
    EXPECT_EQ(bytes_asked, body.size());
    EXPECT_EQ(connections.size(), 2u) << "the plan's connection and its spare";
    ASSERT_TRUE(lt::is_probe(requests.front()));
    EXPECT_TRUE(connections.contains(requests.front().connection)) << "the probe's connection is a piece's";
    EXPECT_EQ(server.connection_count(), 2u);
}

// Edges of one host whose copies of a file carry different ETags make the
// file look changed on every range: after the passes under If-Range, a file
// with a digest is fetched once more without it (the digest refuses a mixed
// file); one without a digest fails rather than risk mixing versions.
TEST_F(ReleaseHost, EdgesWithDifferentETagsForOneFileEndInTheDigestsHands) {
    const std::string body = pattern(3 * PIECE_SIZE);
    std::atomic<int> answers{0};
    server.route("/app.zip", [&](const Request& r) {
        FileOptions options;
        options.extra_headers.emplace_back("ETag", fmt::format("\"edge-{}\"", answers++ % 2));
        Request plain = r;  // every edge honours If-Range with its own tag
        if (const auto if_range = r.header("If-Range"); if_range && *if_range != options.extra_headers[0].second)
            std::erase_if(plain.headers, [](const auto& header) { return header.first == "Range"; });
        return lt::file_reply(plain, body, options);
    });
    TempDir scratch;
    lt::write_file(scratch / "body", body);
    const std::string md5 = sys::compute_file_digest(scratch / "body", sys::DigestAlgorithm::md5).value().text();

    auto checked = download(
        server.url("/app.zip"),
        DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = sys::ExpectedDigest::from_text(md5)});
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->digest.value().text(), md5);
    EXPECT_TRUE(any_contains(messages(), "changed on the server 2 times; fetching it without If-Range"));
    remove_download(checked->path);
    auto unchecked =
        download(server.url("/app.zip"), DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

    ASSERT_FALSE(unchecked.has_value());
    EXPECT_NE(unchecked.error().message.find("it changed on the server"), std::string::npos)
        << unchecked.error().message;
    EXPECT_FALSE(fs::exists(dir / "app.zip")) << "nothing of two versions is kept";
}
