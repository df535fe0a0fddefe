#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/task.h"
#include "download/downloader.h"
#include "download/piece_queue.h"
#include "net/http_client.h"
#include "system/digest.h"
#include "download/download_fixture.h"
#include "support/fault_routes.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/small_fs.h"
#include "support/socket_io.h"

using namespace larkwell;
using namespace larkwell::download;
using larkwell::testing::FileOptions;
using larkwell::testing::HttpServer;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::TempDir;
namespace fs = std::filesystem;
namespace lt = larkwell::testing;
using lt::pattern;
using lt::starting_with;

namespace {

// 62914561 bytes: three parts 0-20971520, 20971521-41943041, 41943042-62914560.
const std::string& large_payload() {
    static const std::string payload = pattern(62914561);
    return payload;
}

FileOptions breaking_after(std::size_t bytes) {
    FileOptions options;
    options.delivery.break_after = bytes;
    return options;
}

std::vector<std::string> ranges_of(const std::vector<Request>& requests) {
    std::vector<std::string> ranges;
    for (const auto& r : requests) ranges.push_back(r.range().value_or("<none>"));
    return ranges;
}

class Downloader : public lt::DownloadTest {
protected:
    // `counted`: the byte count of the call when it returned.
    Result<std::string> download(const std::string& url, std::uint64_t* counted = nullptr,
                                 const net::Headers& headers = {}, DownloadOptions options = {}) {
        auto result = fetch(url, options, headers, counted);
        if (!result) return std::unexpected(result.error());
        return std::move(result->path);
    }
    // Nothing but the folder itself: no file, no temporary left behind.
    bool folder_is_empty() const { return fs::is_empty(dir.path()); }
};

}  // namespace

// The connections take the pieces in file order, one range request each, on
// the same few kept-alive connections; a cut-off back half (an idle connection
// helping at the end) starts off a piece boundary.
TEST_F(Downloader, FetchesALargeFileAsPiecesOverTheSameFewConnectionsByteIdentical) {
    server.serve_bytes("/release/Olvenna-1.2.3.ZIP", large_payload());
    const std::string url = server.url("/release/Olvenna-1.2.3.ZIP") + "?t=1.2.3";
    std::uint64_t counted = 0;

    auto path = download(url, &counted, {{"X-Trace", "abc"}});

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(fs::path(*path), dir / "olvenna-1.2.3.zip");
    EXPECT_TRUE(lt::read_file(*path) == large_payload());
    EXPECT_EQ(counted, large_payload().size()) << "every byte written once";

    const auto requests = server.requests_for("/release/Olvenna-1.2.3.ZIP");
    ASSERT_GE(requests.size(), 9u);
    EXPECT_EQ(requests[0].range(), "bytes=0-0");  // the size probe
    const PiecePlan plan = plan_pieces(large_payload().size());
    ASSERT_EQ(plan.connections, 3u);
    ASSERT_EQ(plan.pieces.size(), 8u);
    const std::vector<std::string> asked = ranges_of({requests.begin() + 1, requests.end()});
    // A loaded machine's loopback can answer as slowly as a far host: the
    // download then says so, and its requests may cover several pieces and
    // leave early on the spare connection. The pieces are still asked in whole,
    // each byte once, on the same few connections.
    const auto log_lines = messages();
    const bool looked_far = std::ranges::any_of(
        log_lines, [&](const std::string& line) { return line.starts_with(url + ": answers take "); });
    std::set<std::size_t> piece_connections;
    std::set<std::uint64_t> starts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [first, end) of each request
    std::size_t cut_offs = 0;
    for (auto r = requests.begin() + 1; r != requests.end(); ++r) {
        piece_connections.insert(r->connection);
        const auto start = lt::range_start(*r);
        ASSERT_TRUE(start.has_value());
        EXPECT_TRUE(starts.insert(*start).second) << *r->range() << " was asked again";
        spans.emplace_back(*start, *start + lt::reply_body_length(*r, large_payload().size()));
        if (*start % PIECE_SIZE != 0) ++cut_offs;
    }
    if (!looked_far) {
        for (const auto& [first, last] : plan.pieces)
            EXPECT_EQ(std::count(asked.begin(), asked.end(), fmt::format("bytes={}-{}", first, last)), 1) << first;
        EXPECT_EQ(asked.size(), plan.pieces.size() + cut_offs);
    }
    // Far or near, the requests cover the file without a gap.
    std::ranges::sort(spans);
    std::uint64_t covered = 0;
    for (const auto& [first, end] : spans) {
        EXPECT_LE(first, covered) << fmt::format("{}", fmt::join(asked, ", "));
        covered = std::max(covered, end);
    }
    EXPECT_EQ(covered, large_payload().size());
    EXPECT_TRUE(piece_connections.contains(requests[0].connection)) << "the probe's connection is kept for a piece";
    // A connection whose piece was cut short is closed (its body was not read to the end).
    EXPECT_LE(piece_connections.size(), plan.connections + (looked_far ? PRE_SEND_SPARES : 0) + 2 * cut_offs);
    for (const auto& r : requests) {
        EXPECT_EQ(r.query, "t=1.2.3");
        EXPECT_EQ(r.header("X-Trace"), "abc");
    }

    EXPECT_EQ(log_lines.front(), "start download installer to " + log::quoted((dir / "olvenna-1.2.3.zip").string()));
    EXPECT_TRUE(logs.contains(url + " total_size is: 62914561, connections: 3, pieces: 8 of 8388608 bytes"));
    EXPECT_TRUE(logs.contains("start download " + url + " piece: 8388608 16777215"));
    EXPECT_TRUE(logs.contains("end download " + url + " piece: 0-8388607"));
}

TEST_F(Downloader, ResumesABrokenPieceAtItsCurrentOffset) {
    std::atomic<int> second_piece_requests{0};
    server.route("/big.bin", [&](const Request& r) {
        FileOptions options;
        if (r.range() == "bytes=8388608-16777215" && second_piece_requests++ == 0) options.delivery.break_after = 1000;
        return lt::file_reply(r, large_payload(), options);
    });

    auto path = download(server.url("/big.bin"));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(lt::read_file(*path) == large_payload());
    const auto retries = starting_with(messages(), "part retries ");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_TRUE(retries[0].starts_with("part retries 1, offset 8389608, download error: ")) << retries[0];
    auto ranges = ranges_of(server.requests_for("/big.bin"));
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=8389608-16777215"), 1);
}

// A part out of attempts fails the file; its bytes and their record stay for
// the next call, which asks only for the rest.
TEST_F(Downloader, APartThatBreaksThreeTimesFailsTheFileAndTheNextCallContinuesWhereItStopped) {
    const std::string body = pattern(100000);
    server.serve_bytes("/app.zip", body, breaking_after(1000));

    auto path = download(server.url("/app.zip"));

    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, ErrorKind::network);
    EXPECT_NE(path.error().message.find("stopped at byte 3000 after 3 attempts"), std::string::npos)
        << path.error().message;
    EXPECT_FALSE(fs::exists(dir / "app.zip"));
    EXPECT_EQ(lt::read_file(dir / "app.zip.download"), body.substr(0, 3000));
    EXPECT_TRUE(fs::exists(dir / "app.zip.download.resume"));
    const auto log = messages();
    const auto retries = starting_with(log, "part retries ");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_TRUE(retries[0].starts_with("part retries 1, offset 1000, download error: "));
    EXPECT_TRUE(retries[1].starts_with("part retries 2, offset 2000, download error: "));
    EXPECT_TRUE(retries[2].starts_with("part retries 3, offset 3000, download error: "));
    EXPECT_TRUE(starting_with(log, "end download ").empty());
    EXPECT_EQ(ranges_of(server.requests_for("/app.zip")),
              (std::vector<std::string>{"bytes=0-0", "bytes=0-99999", "bytes=1000-99999", "bytes=2000-99999"}));

    server.serve_bytes("/app.zip", body);
    std::uint64_t counted = 0;
    auto again = download(server.url("/app.zip"), &counted);

    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(lt::read_file(*again) == body);
    EXPECT_EQ(counted, body.size());
    EXPECT_EQ(ranges_of(server.requests_for("/app.zip")).back(), "bytes=3000-99999");
    EXPECT_EQ(starting_with(messages(), "resume ").back(), "resume " + server.url("/app.zip") + " from offsets 3000");
    EXPECT_FALSE(fs::exists(dir / "app.zip.download"));
}

TEST_F(Downloader, SmallFilesAreOnePartAndTheNameComesFromThePath) {
    server.serve_bytes("/Setup.DMG", "x");
    server.serve_bytes("/notes.txt", pattern(1000));

    auto one = download(server.url("/Setup.DMG") + "?t=2.0");
    auto thousand = download(server.url("/notes.txt"));

    ASSERT_TRUE(one.has_value()) << one.error().message;
    EXPECT_EQ(fs::path(*one), dir / "setup.dmg");
    EXPECT_EQ(lt::read_file(*one), "x");
    EXPECT_EQ(ranges_of(server.requests_for("/Setup.DMG")), (std::vector<std::string>{"bytes=0-0", "bytes=0-"}));
    ASSERT_TRUE(thousand.has_value());
    EXPECT_EQ(ranges_of(server.requests_for("/notes.txt")), (std::vector<std::string>{"bytes=0-0", "bytes=0-999"}));
}

// Links planted where the file, its partial file and its record go (by
// anyone who can write to the cache folder) are removed, never written
// through: the files they point at keep their bytes.
TEST_F(Downloader, ALinkWhereTheDownloadWritesIsRemovedAndNeverWrittenThrough) {
    server.serve_bytes("/app.zip", pattern(1000));
    TempDir elsewhere;
    for (const char* name : {"app.zip", "app.zip.download.resume"}) {
        lt::write_file(elsewhere / name, "the user's own file");
        fs::create_symlink(elsewhere / name, dir / name);
    }
    // A dangling link: opening it to create the partial file would create its target.
    fs::create_symlink(elsewhere / "missing", dir / "app.zip.download");

    DownloadOptions options;
    options.expected_size = 1000;
    auto path = download(server.url("/app.zip"), nullptr, {}, options);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(lt::read_file(*path), pattern(1000));
    for (const char* name : {"app.zip", "app.zip.download.resume"})
        EXPECT_EQ(lt::read_file(elsewhere / name), "the user's own file") << name;
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));
}

// A stream of unknown length: chunked answers, ranges ignored (the probe's
// answer is the whole file, without a length).
TEST_F(Downloader, WithoutContentLengthOnePartTakesTheWholeBodyAndCountsEveryByte) {
    const std::string body = pattern(300000);
    FileOptions chunked;
    chunked.delivery.framing = lt::Framing::chunked;
    chunked.ignore_range = true;
    server.serve_bytes("/stream.bin", body, chunked);
    std::uint64_t counted = 0;

    auto path = download(server.url("/stream.bin"), &counted);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(lt::read_file(*path) == body);
    EXPECT_EQ(ranges_of(server.requests_for("/stream.bin")), (std::vector<std::string>{"bytes=0-0", "bytes=0-"}));
    EXPECT_EQ(counted, body.size());
    EXPECT_TRUE(
        logs.contains(server.url("/stream.bin") + " total_size is: 0, connections: 1, pieces: 1 of 8388608 bytes"));
}

TEST_F(Downloader, AnErrorStatusOfTheProbeFailsAfterOneRequest) {
    auto result = download(server.url("/status/404"));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "download error: status 404");
    EXPECT_EQ(server.requests_for("/status/404").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "404"));
}

TEST_F(Downloader, ANegativeContentLengthFailsTheDownload) {
    server.route("/negative.bin", [](const Request&) {
        Reply reply = Reply::text(200, "abc");
        reply.delivery.framing = lt::Framing::close;
        reply.headers.emplace_back("Content-Length", "-5");
        return reply;
    });

    auto result = download(server.url("/negative.bin"));

    ASSERT_FALSE(result.has_value());
    // libcurl itself refuses the header; either way the cause is named.
    EXPECT_TRUE(result.error().message.starts_with("download error: ")) << result.error().message;
    EXPECT_NE(result.error().message.find("Content-Length"), std::string::npos) << result.error().message;
    EXPECT_FALSE(fs::exists(dir / "negative.bin"));
}

TEST_F(Downloader, AProbeWithoutAnswerIsTriedThreeTimesThenFails) {
    // A listener that closes every connection at once: no response ever arrives.
    std::uint16_t port = 0;
    const int listener = lt::io::listen_loopback(0, port);
    lt::io::StopSignal stop;
    std::atomic<int> connections{0};
    std::thread acceptor([&] {
        for (;;) {
            const int fd = lt::io::accept_or_stop(listener, stop);
            if (fd < 0) return;
            ++connections;
            ::close(fd);
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app.zip";

    auto result = download(url);

    stop.fire();
    acceptor.join();
    ::close(listener);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("download error: ")) << result.error().message;
    EXPECT_EQ(connections.load(), 3);
    const auto logged = messages();
    ASSERT_EQ(logged.size(), 7u);
    EXPECT_EQ(logged[0], "start download installer to " + log::quoted((dir / "app.zip").string()));
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(logged[2 * n - 1], fmt::format("get total size error {}, retries: {}", url, n));
        // Each attempt's reason, at the attempt (info level: also without --debug).
        EXPECT_TRUE(logged[2 * n].starts_with(fmt::format("size probe {}/3 of {} failed: ", n, url))) << logged[2 * n];
    }
    EXPECT_EQ(result.error().message, "download error: " + logged[6].substr(logged[6].find("failed: ") + 8));
}

TEST_F(Downloader, ARefusedProbeLogsEachOfItsThreeFailures) {
    std::string url;
    {
        HttpServer gone;
        url = gone.url("/app.zip");
    }

    auto result = download(url);

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("download error: Couldn't connect to server"))
        << result.error().message;
    EXPECT_EQ(starting_with(messages(), "get total size error ").size(), 3u);
    EXPECT_EQ(starting_with(messages(), "size probe ").size(), 3u);
}

TEST_F(Downloader, AUrlWithoutFileNameFailsBeforeAnyRequest) {
    auto result = download(server.url("/files/"));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "download error");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Downloader, ADestinationTakenByAFolderIsNotReportedAsTheDownloadedFile) {
    server.serve_bytes("/app.zip", "0123456789");
    fs::create_directory(dir / "app.zip");

    auto result = download(server.url("/app.zip"));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::disk);
    EXPECT_NE(result.error().message.find((dir / "app.zip").string()), std::string::npos) << result.error().message;
    EXPECT_TRUE(fs::is_directory(dir / "app.zip"));
}

// A part only writes the bytes it asked for: refused answers write nothing
// and count as an attempt; a part refused three times fails the file.
TEST_F(Downloader, AnErrorStatusOnAPartWritesNothingAndCountsAnAttempt) {
    server.route("/app.zip", [](const Request& r) {
        if (lt::is_probe(r)) return lt::file_reply(r, "0123456789");
        return Reply::text(500, "<html>internal error</html>");
    });

    std::uint64_t counted = 0;
    auto path = download(server.url("/app.zip"), &counted);

    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, ErrorKind::server_status);
    EXPECT_EQ(counted, 0u);
    EXPECT_TRUE(folder_is_empty());
    EXPECT_EQ(ranges_of(server.requests_for("/app.zip")),
              (std::vector<std::string>{"bytes=0-0", "bytes=0-9", "bytes=0-9", "bytes=0-9"}));
    EXPECT_EQ(starting_with(messages(), "part retries "),
              (std::vector<std::string>{"part retries 1, offset 0, download error: status 500",
                                        "part retries 2, offset 0, download error: status 500",
                                        "part retries 3, offset 0, download error: status 500"}));
}

TEST_F(Downloader, AWholeBodyAnswerToAResumedRangeIsRefused) {
    const std::string body = pattern(5000);
    std::atomic<int> ranged{0};
    server.route("/app.zip", [&](const Request& r) {
        FileOptions options;
        if (!lt::is_probe(r) && ranged++ == 0) options.delivery.break_after = 1000;
        if (ranged > 1) options.ignore_range = true;
        return lt::file_reply(r, body, options);
    });

    auto path = download(server.url("/app.zip"));

    ASSERT_FALSE(path.has_value()) << "byte 1000 onwards never arrived";
    EXPECT_NE(path.error().message.find("status 200 ignores the range from byte 1000"), std::string::npos)
        << path.error().message;
    EXPECT_EQ(lt::read_file(dir / "app.zip.download"), body.substr(0, 1000)) << "kept for a later call";
    const auto retries = starting_with(messages(), "part retries ");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[1], "part retries 2, offset 1000, download error: status 200 ignores the range from byte 1000");
    EXPECT_EQ(retries[2], "part retries 3, offset 1000, download error: status 200 ignores the range from byte 1000");
}

TEST_F(Downloader, APartialAnswerForAnotherOffsetIsRefused) {
    FileOptions wrong_range;
    wrong_range.wrong_content_range = true;
    server.serve_bytes("/app.zip", pattern(5000), wrong_range);

    auto path = download(server.url("/app.zip"));

    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(folder_is_empty());
    const auto retries = starting_with(messages(), "part retries ");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_TRUE(retries[2].starts_with("part retries 3, offset 0, download error: status 206 with Content-Range"))
        << retries[2];
}

TEST_F(Downloader, APartialAnswerLongerThanThePartIsCutAtItsLastByte) {
    const std::string body = pattern(4000);
    server.route("/app.zip", [&](const Request& r) {
        if (lt::is_probe(r)) return lt::file_reply(r, body.substr(0, 3000));
        Reply reply;
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes 0-2999/3000");
        reply.body = body;  // 1000 bytes more than the range
        return reply;
    });

    auto path = download(server.url("/app.zip"));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(lt::read_file(*path), body.substr(0, 3000));
    EXPECT_TRUE(starting_with(messages(), "part retries ").empty());
}

TEST_F(Downloader, AServerThatIgnoresRangesStillYieldsTheWholeFileFromTheFirstPart) {
    FileOptions no_ranges;
    no_ranges.ignore_range = true;
    server.serve_bytes("/big.bin", large_payload(), no_ranges);
    std::uint64_t counted = 0;

    auto path = download(server.url("/big.bin"), &counted);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(lt::read_file(*path) == large_payload());
    EXPECT_EQ(counted, large_payload().size());  // the refused ranges wrote nothing
    // The connections refused the whole file for a later piece leave it to the
    // one at byte 0 instead of spending attempts.
    EXPECT_TRUE(starting_with(messages(), "part retries ").empty());
    for (const auto& r : server.requests_for("/big.bin")) {
        if (lt::range_start(r).value_or(0) > 0) {
            EXPECT_EQ(*lt::range_start(r) % PIECE_SIZE, 0u) << "no piece was cut";
        }
    }
}

// When one piece fails for good, the other connections stop at once: nothing
// waits for them to run into their own limits, and nothing writes after the call.
TEST_F(Downloader, AFailingPieceStopsTheOtherConnectionsAndNothingWritesAfterTheCall) {
    server.route("/big.bin", [](const Request& r) {
        if (r.range() == "bytes=8388608-16777215") return Reply::text(500, "no");
        FileOptions stalling;
        stalling.delivery.stall_after = 1000;  // then silent until the client goes away
        return lt::file_reply(r, large_payload(), stalling);
    });
    std::uint64_t counted = 0;

    auto path = download(server.url("/big.bin"), &counted);

    ASSERT_FALSE(path.has_value());
    EXPECT_NE(path.error().message.find("bytes 8388608-16777215: stopped at byte 8388608 after 3 attempts"),
              std::string::npos)
        << path.error().message;
    // The stalled siblings were stopped, not left to fail by the read limit.
    EXPECT_EQ(starting_with(messages(), "part retries ").size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
    // Each stalled answer gave 1000 bytes; one stalled for the stall limit
    // before the failing piece ran out of attempts (its waits come to about
    // as long) may have been taken over, and its helper's answer stalled too.
    const auto stalled_answers = std::ranges::count_if(server.requests_for("/big.bin"), [](const Request& r) {
        return !lt::is_probe(r) && r.range() != "bytes=8388608-16777215";
    });
    EXPECT_LE(counted, 1000u * static_cast<std::uint64_t>(stalled_answers));
    // Whatever was kept for a later call (nothing when no byte had arrived
    // yet) stays as it was when the call returned.
    std::error_code ec;
    const auto kept = fs::file_size(dir / "big.bin.download", ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs::file_size(dir / "big.bin.download", ec), kept);
}

TEST_F(Downloader, AStopRequestEndsTheDownloadWithCancelledAndKeepsItsBytesForALaterRun) {
    FileOptions stalling;
    stalling.delivery.stall_after = 1000;
    server.serve_bytes("/app.zip", pattern(100000), stalling);
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });

    auto path = download(server.url("/app.zip"), nullptr, {},
                         DownloadOptions{.expected_size = std::nullopt, .stop = stop.get_token(), .digest = {}});

    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, ErrorKind::cancelled);
    EXPECT_FALSE(fs::exists(dir / "app.zip"));
    EXPECT_EQ(fs::file_size(dir / "app.zip.download"), 1000u);
    EXPECT_TRUE(fs::exists(dir / "app.zip.download.resume"));
}

// The feed's size is the file's size: a server announcing another length
// fails the attempt before anything is written (a 4 TB announcement for a
// 200 KB archive must not become a 4 TB sparse file), and a body that runs
// past it is cut there and refused.
TEST_F(Downloader, TheExpectedSizeDecidesTheRangesAndWhatCompleteMeans) {
    const std::string body = pattern(5000);
    server.serve_bytes("/app.zip", body);
    FileOptions chunked;
    chunked.delivery.framing = lt::Framing::chunked;
    chunked.ignore_range = true;
    server.serve_bytes("/stream.zip", body, chunked);
    server.route("/huge.zip", [](const Request&) {
        Reply reply = Reply::text(200, "");
        reply.delivery.framing = lt::Framing::close;
        reply.headers.emplace_back("Content-Length", "4398046511104");
        return reply;
    });

    for (const std::uint64_t feed_size : {4999u, 5001u}) {
        auto wrong = download(server.url("/app.zip"), nullptr, {},
                              DownloadOptions{.expected_size = feed_size, .stop = {}, .digest = {}});
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error().message, fmt::format("download error: {} announces 5000 bytes, the feed gives {}",
                                                     server.url("/app.zip"), feed_size));
        EXPECT_EQ(wrong.error().kind, ErrorKind::server_status);
        EXPECT_TRUE(folder_is_empty());
    }
    EXPECT_EQ(server.requests_for("/app.zip").size(), 2u) << "only the probes";

    auto huge = download(server.url("/huge.zip"), nullptr, {},
                         DownloadOptions{.expected_size = 200000, .stop = {}, .digest = {}});
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message,
              "download error: " + server.url("/huge.zip") + " announces 4398046511104 bytes, the feed gives 200000");
    EXPECT_TRUE(folder_is_empty());

    // No length announced: one open part, and no byte past the feed's size.
    auto unannounced = download(server.url("/stream.zip"), nullptr, {},
                                DownloadOptions{.expected_size = 4999, .stop = {}, .digest = {}});
    ASSERT_FALSE(unannounced.has_value());
    EXPECT_NE(unannounced.error().message.find("the body runs past the file's 4999 bytes"), std::string::npos)
        << unannounced.error().message;
    EXPECT_TRUE(folder_is_empty());

    // An announced length of 0 is a length, not an unknown one: for a file
    // the feed gives 5000 bytes it is refused; for an empty file it is the
    // whole file, fetched without a range (servers answer one with 416).
    server.serve_bytes("/empty.zip", "");
    auto empty = download(server.url("/empty.zip"), nullptr, {},
                          DownloadOptions{.expected_size = 5000, .stop = {}, .digest = {}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message,
              "download error: " + server.url("/empty.zip") + " announces 0 bytes, the feed gives 5000");
    auto nothing =
        download(server.url("/empty.zip"), nullptr, {}, DownloadOptions{.expected_size = 0, .stop = {}, .digest = {}});
    ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
    EXPECT_EQ(fs::file_size(*nothing), 0u);
    // Each probe asked again without a range after the 416.
    const auto empty_requests = server.requests_for("/empty.zip");
    EXPECT_EQ(empty_requests.size(), 4u);
    EXPECT_TRUE(std::ranges::all_of(empty_requests, lt::is_probe)) << "only the probes";

    EXPECT_TRUE(
        download(server.url("/app.zip"), nullptr, {}, DownloadOptions{.expected_size = 5000, .stop = {}, .digest = {}})
            .has_value());
    EXPECT_TRUE(download(server.url("/stream.zip"), nullptr, {},
                         DownloadOptions{.expected_size = 5000, .stop = {}, .digest = {}})
                    .has_value());
}

// A part's answer that states another complete length, or that comes encoded,
// is not the file: refused with its reason at the attempt, nothing written.
TEST_F(Downloader, AnswersWithAnotherLengthOrAnEncodingAreRefusedWithTheirReason) {
    const std::string body = pattern(5000);
    server.route("/app.zip", [&](const Request& request) {
        if (lt::is_probe(request)) return Reply::text(200, body, "application/zip");
        Reply reply = Reply::text(206, body, "application/zip");
        reply.headers.emplace_back("Content-Range", "bytes 0-4999/9000");
        return reply;
    });
    server.route("/gz.zip", [&](const Request&) {
        Reply reply = Reply::text(200, body, "application/zip");
        reply.headers.emplace_back("Content-Encoding", "gzip");
        return reply;
    });

    auto other =
        download(server.url("/app.zip"), nullptr, {}, DownloadOptions{.expected_size = 5000, .stop = {}, .digest = {}});
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().message.find("the answer announces 9000 bytes, the file has 5000"), std::string::npos)
        << other.error().message;
    EXPECT_TRUE(
        logs.contains("part retries 1, offset 0, download error: the answer announces 9000 bytes, the file has 5000"));

    auto encoded =
        download(server.url("/gz.zip"), nullptr, {}, DownloadOptions{.expected_size = 5000, .stop = {}, .digest = {}});
    ASSERT_FALSE(encoded.has_value());
    EXPECT_NE(encoded.error().message.find("Content-Encoding \"gzip\", which is not undone"), std::string::npos)
        << encoded.error().message;
    EXPECT_TRUE(folder_is_empty());
}

// A full disk is a write error naming the path and the system's reason, not a
// digest mismatch; the partial file goes.
TEST_F(Downloader, AFullDiskFailsWithTheWriteErrorAndLeavesNoPartialFile) {
    lt::SmallFileSystem small(256 * 1024);
    if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
    const std::string body = pattern(600 * 1024);
    server.serve_bytes("/app.zip", body);
    ByteCounter counter;

    auto result = download_file("installer", server.url("/app.zip"), small.path(), lt::download_client(), {}, counter,
                                DownloadOptions{.expected_size = body.size(), .stop = {}, .digest = {}});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::disk);
    EXPECT_TRUE(result.error().message.ends_with("write error: No space left on device: " +
                                                 (small / "app.zip.download").string()))
        << result.error().message;
    EXPECT_TRUE(fs::is_empty(small.path()));
}

// Work sharing. One piece's request is slow (a slow path), or stalls after a
// few bytes: once the queue is empty, the idle connections take the back half
// of the piece expected to end last, again and again, and the rest of a piece
// whose connection got nothing for a while. Every byte is still written once
// (the count equals the size) and the digest is the whole file's.
TEST_F(Downloader, ASlowPieceIsSharedWithTheIdleConnectionsAndAStalledOneTakenOver) {
    const PiecePlan plan = plan_pieces(large_payload().size());
    const std::uint64_t size = large_payload().size();
    // The requests carrying these bytes first are the slow and the stalled
    // one, whichever pieces they cover (a loaded machine's slow answers may
    // make one request cover several).
    const std::uint64_t slow_byte = plan.pieces[2].first;
    const std::uint64_t stalled_byte = plan.pieces[5].first;
    const auto carries = [size](const Request& r, std::uint64_t byte) {
        const auto start = lt::range_start(r);
        return start && *start <= byte && byte < *start + lt::reply_body_length(r, size);
    };
    std::atomic<std::uint64_t> slow_first{0}, slow_end{0}, stalled_first{0};
    std::atomic<int> slows{0}, stalls{0};
    server.route("/big.bin", [&](const Request& r) {
        FileOptions options;
        if (carries(r, slow_byte) && slows++ == 0) {  // about 2 MiB/s: 4 s for a piece alone
            slow_first = *lt::range_start(r);
            slow_end = slow_first + lt::reply_body_length(r, size);
            options.delivery = lt::Delivery::paced(32 * 1024, std::chrono::milliseconds(15));
        }
        if (carries(r, stalled_byte) && stalls++ == 0) {
            stalled_first = *lt::range_start(r);
            options.delivery = lt::Delivery::stalled_after(1000);
        }
        return lt::file_reply(r, large_payload(), options);
    });
    TempDir scratch;
    lt::write_file(scratch / "body", large_payload());
    const std::string expected = sys::compute_file_digest(scratch / "body", sys::DigestAlgorithm::md5).value().text();
    ByteCounter progress;

    auto done = download_file(
        "installer", server.url("/big.bin"), dir.path(), lt::download_client(), {}, progress,
        DownloadOptions{
            .expected_size = large_payload().size(), .stop = {}, .digest = sys::ExpectedDigest::from_text(expected)});

    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(lt::read_file(done->path) == large_payload());
    EXPECT_EQ(progress.load(), large_payload().size()) << "every byte written once";
    EXPECT_EQ(done->digest.value().text(), expected);
    const auto requests = server.requests_for("/big.bin");
    const auto starts_inside = [&](std::uint64_t first, std::uint64_t last) {
        return std::ranges::count_if(requests, [&](const Request& r) {
            const auto start = lt::range_start(r);
            return start && *start > first && *start <= last;
        });
    };
    EXPECT_GE(starts_inside(slow_first, slow_end - 1), 2) << "the slow piece was cut more than once";
    // The rest of the stalled request is asked again by another connection
    // from the stalled one's first unwritten byte: the request's first byte,
    // or the 1000th when those bytes were written before the stall.
    const auto resumes_stall = [&](std::uint64_t at) { return at == stalled_first || at == stalled_first + 1000; };
    EXPECT_EQ(std::ranges::count_if(requests,
                                    [&](const Request& r) { return resumes_stall(lt::range_start(r).value_or(0)); }),
              2);
    const auto lines = messages();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& m) {
        std::uint64_t from = 0;
        return std::sscanf(m.c_str(), "bytes %" SCNu64 "-", &from) == 1 && resumes_stall(from) &&
               m.ends_with("taken over from a stalled connection");
    })) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(starting_with(messages(), "part retries ").empty()) << "sharing costs no attempt";
}
