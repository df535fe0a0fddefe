#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/log.h"
#include "core/task.h"
#include "download/downloader.h"
#include "net/http_client.h"
#include "support/http_server.h"
#include "support/paths.h"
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

namespace {

// Bytes that differ at every offset that matters (not periodic at powers of two).
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// 62914561 bytes: three parts 0-20971520, 20971521-41943041, 41943042-62914560.
const std::string& large_payload() {
    static const std::string payload = pattern(62914561);
    return payload;
}

// A progress channel whose receiver collects everything until the sender is gone.
struct ProgressSink {
    Sender<Progress> sender;
    Task<std::vector<Progress>> collected;

    ProgressSink() {
        auto [tx, rx] = make_channel<Progress>(100);
        sender = std::move(tx);
        collected = spawn([rx = std::move(rx)]() mutable {
            std::vector<Progress> seen;
            while (auto p = rx.recv()) seen.push_back(std::move(*p));
            return seen;
        });
    }
};

FileOptions breaking_after(std::size_t bytes) {
    FileOptions options;
    options.delivery.break_after = bytes;
    return options;
}

net::HttpClient client() {
    auto made = net::create_http_client(30);
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
}

std::vector<std::string> ranges_of(const std::vector<Request>& requests) {
    std::vector<std::string> ranges;
    for (const auto& r : requests) ranges.push_back(r.range().value_or("<none>"));
    return ranges;
}

std::vector<std::string> starting_with(const std::vector<std::string>& messages, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& m : messages)
        if (m.starts_with(prefix)) found.push_back(m);
    return found;
}

class Downloader : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    log::LogCapture logs;

    Result<std::string> download(const std::string& url, std::vector<Progress>* progress = nullptr,
                                 const net::Headers& headers = {}) {
        ProgressSink sink;
        auto result = download_file("installer", url, dir.path(), client(), headers, std::move(sink.sender));
        auto seen = sink.collected.wait();
        if (progress && seen) *progress = *seen;
        return result;
    }
    std::vector<std::string> messages() const { return logs.messages(log::DOWNLOAD); }
};

}  // namespace

TEST_F(Downloader, FetchesALargeFileInThreeRangesByteIdentical) {
    server.serve_bytes("/release/Olvenna-1.2.3.ZIP", large_payload());
    const std::string url = server.url("/release/Olvenna-1.2.3.ZIP") + "?t=1.2.3";
    std::vector<Progress> progress;

    auto path = download(url, &progress, {{"X-Trace", "abc"}});

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(fs::path(*path), dir / "olvenna-1.2.3.zip");
    EXPECT_TRUE(lt::read_file(*path) == large_payload());

    auto requests = server.requests_for("/release/Olvenna-1.2.3.ZIP");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].range(), std::nullopt);  // the size probe
    std::vector<std::string> part_ranges = ranges_of({requests.begin() + 1, requests.end()});
    std::sort(part_ranges.begin(), part_ranges.end());
    EXPECT_EQ(part_ranges, (std::vector<std::string>{"bytes=0-20971520", "bytes=20971521-41943041",
                                                      "bytes=41943042-62914560"}));
    for (const auto& r : requests) {
        EXPECT_EQ(r.query, "t=1.2.3");
        EXPECT_EQ(r.header("X-Trace"), "abc");
    }

    ASSERT_FALSE(progress.empty());
    std::uint64_t previous = 0;
    for (const auto& [key, bytes] : progress) {
        EXPECT_EQ(key, "installer");
        EXPECT_GT(bytes, previous);
        previous = bytes;
    }
    EXPECT_EQ(progress.back().second, large_payload().size());

    const auto log = messages();
    EXPECT_EQ(log.front(), "start download installer to " + log::quoted((dir / "olvenna-1.2.3.zip").string()));
    EXPECT_TRUE(logs.contains(url + " total_size is: 62914561, parts is: 3, part_size is: 20971521"));
    EXPECT_TRUE(logs.contains("start download " + url + " part: 20971521 41943041"));
    EXPECT_TRUE(logs.contains("end download " + url + " part: 41943042-62914560"));
}

TEST_F(Downloader, ResumesABrokenPartAtItsCurrentOffset) {
    std::atomic<int> middle_requests{0};
    server.route("/big.bin", [&](const Request& r) {
        FileOptions options;
        if (r.range() == "bytes=20971521-41943041" && middle_requests++ == 0) options.delivery.break_after = 1000;
        return lt::file_reply(r, large_payload(), options);
    });

    auto path = download(server.url("/big.bin"));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(lt::read_file(*path) == large_payload());
    const auto retries = starting_with(messages(), "part retries ");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_TRUE(retries[0].starts_with("part retries 1, offset 20972521, download error: ")) << retries[0];
    auto ranges = ranges_of(server.requests_for("/big.bin"));
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=20972521-41943041"), 1);
}

TEST_F(Downloader, APartThatBreaksThreeTimesEndsAndTheFileIsStillReturned) {
    const std::string body = pattern(100000);
    server.serve_bytes("/app.zip", body, breaking_after(1000));

    auto path = download(server.url("/app.zip"));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(lt::read_file(*path), body.substr(0, 3000));
    const auto log = messages();
    const auto retries = starting_with(log, "part retries ");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_TRUE(retries[0].starts_with("part retries 1, offset 1000, download error: "));
    EXPECT_TRUE(retries[1].starts_with("part retries 2, offset 2000, download error: "));
    EXPECT_TRUE(retries[2].starts_with("part retries 3, offset 3000, download error: "));
    EXPECT_EQ(log.back(), "end download " + server.url("/app.zip") + " part: 0-99999");
    EXPECT_EQ(ranges_of(server.requests_for("/app.zip")),
              (std::vector<std::string>{"<none>", "bytes=0-99999", "bytes=1000-99999", "bytes=2000-99999"}));
}

TEST_F(Downloader, SmallFilesAreOnePartAndTheNameComesFromThePath) {
    server.serve_bytes("/Setup.DMG", "x");
    server.serve_bytes("/notes.txt", pattern(1000));

    auto one = download(server.url("/Setup.DMG") + "?t=2.0");
    auto thousand = download(server.url("/notes.txt"));

    ASSERT_TRUE(one.has_value()) << one.error().message;
    EXPECT_EQ(fs::path(*one), dir / "setup.dmg");
    EXPECT_EQ(lt::read_file(*one), "x");
    EXPECT_EQ(ranges_of(server.requests_for("/Setup.DMG")), (std::vector<std::string>{"<none>", "bytes=0-"}));
    ASSERT_TRUE(thousand.has_value());
    EXPECT_EQ(ranges_of(server.requests_for("/notes.txt")), (std::vector<std::string>{"<none>", "bytes=0-999"}));
}

TEST_F(Downloader, WithoutContentLengthOnePartTakesTheWholeBodyAndCountsEveryByte) {
    const std::string body = pattern(300000);
    FileOptions chunked;
    chunked.delivery.framing = lt::Framing::chunked;
    server.serve_bytes("/stream.bin", body, chunked);
    std::vector<Progress> progress;

    auto path = download(server.url("/stream.bin"), &progress);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(lt::read_file(*path) == body);
    EXPECT_EQ(ranges_of(server.requests_for("/stream.bin")),
              (std::vector<std::string>{"<none>", "bytes=0-18446744073709551615"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().second, body.size());
    EXPECT_TRUE(logs.contains(server.url("/stream.bin") + " total_size is: 0, parts is: 1, part_size is: 0"));
}

TEST_F(Downloader, AnErrorStatusOfTheProbeFailsAfterOneRequest) {
    auto result = download(server.url("/status/404"));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "download error");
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
    EXPECT_EQ(result.error().message, "download error");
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
    EXPECT_EQ(result.error().message, "download error");
    EXPECT_EQ(connections.load(), 3);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "start download installer to " + log::quoted((dir / "app.zip").string()),
                              "get total size error " + url + ", retries: 1",
                              "get total size error " + url + ", retries: 2",
                              "get total size error " + url + ", retries: 3"}));
}

TEST_F(Downloader, ARefusedProbeLogsEachOfItsThreeFailures) {
    std::string url;
    {
        HttpServer gone;
        url = gone.url("/app.zip");
    }

    auto result = download(url);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "download error");
    EXPECT_EQ(starting_with(messages(), "get total size error ").size(), 3u);
    EXPECT_EQ(messages().back(), "get total size error " + url + ", retries: 3");
}

TEST_F(Downloader, AGoneProgressReceiverFailsWithTheSendError) {
    server.serve_bytes("/app.zip", pattern(200000));
    auto [tx, rx] = make_channel<Progress>(100);
    rx.close();

    auto result = download_file("installer", server.url("/app.zip"), dir.path(), client(), {}, std::move(tx));

    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message, "download error");
    EXPECT_EQ(result.error().message, "channel closed");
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
    EXPECT_EQ(result.error().message, "download error");
}

// A part only writes the bytes it asked for: refused answers write nothing
// and count as an attempt.
TEST_F(Downloader, AnErrorStatusOnAPartWritesNothingAndCountsAnAttempt) {
    server.route("/app.zip", [](const Request& r) {
        if (!r.range()) return lt::file_reply(r, "0123456789");
        return Reply::text(500, "<html>internal error</html>");
    });

    auto path = download(server.url("/app.zip"));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(lt::read_file(*path), "");
    EXPECT_EQ(ranges_of(server.requests_for("/app.zip")),
              (std::vector<std::string>{"<none>", "bytes=0-9", "bytes=0-9", "bytes=0-9"}));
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
        if (r.range() && ranged++ == 0) options.delivery.break_after = 1000;
        if (ranged > 1) options.ignore_range = true;
        return lt::file_reply(r, body, options);
    });

    auto path = download(server.url("/app.zip"));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(lt::read_file(*path), body.substr(0, 1000));  // byte 0 was never written at 1000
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

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(lt::read_file(*path), "");
    const auto retries = starting_with(messages(), "part retries ");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_TRUE(retries[2].starts_with("part retries 3, offset 0, download error: status 206 with Content-Range"))
        << retries[2];
}

TEST_F(Downloader, APartialAnswerLongerThanThePartIsCutAtItsLastByte) {
    const std::string body = pattern(4000);
    server.route("/app.zip", [&](const Request& r) {
        if (!r.range()) return lt::file_reply(r, body.substr(0, 3000));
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
    std::vector<Progress> progress;

    auto path = download(server.url("/big.bin"), &progress);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(lt::read_file(*path) == large_payload());
    EXPECT_EQ(progress.back().second, large_payload().size());  // the refused parts wrote nothing
    EXPECT_EQ(starting_with(messages(), "part retries ").size(), 6u);
}
