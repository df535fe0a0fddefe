// Downloads that continue across runs: a process killed halfway, records that
// do not describe the file, a server that no longer serves the ranges a
// record needs.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "download/downloader.h"
#include "download/resume_record.h"
#include "download/download_fixture.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/fault_routes.h"
#include "support/http_server.h"
#include "support/paths.h"

using namespace larkwell;
using namespace larkwell::download;
using larkwell::testing::FileOptions;
using larkwell::testing::HttpServer;
using larkwell::testing::TempDir;
namespace fs = std::filesystem;
namespace lt = larkwell::testing;

namespace {

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::mt19937 generator(seed);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint32_t word = generator();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    return bytes;
}

std::string md5_text(const std::string& bytes) {
    TempDir scratch;
    lt::write_file(scratch / "bytes", bytes);
    return sys::compute_file_digest(scratch / "bytes", sys::DigestAlgorithm::md5).value().text();
}

// The Range headers of the requests after the first `skip` ones.
std::vector<std::string> ranges_after(const HttpServer& server, const std::string& path, std::size_t skip) {
    std::vector<std::string> ranges;
    const auto requests = server.requests_for(path);
    for (std::size_t i = skip; i < requests.size(); ++i) ranges.push_back(requests[i].range().value_or("<none>"));
    return ranges;
}

Result<Downloaded> download(const std::string& url, const fs::path& dir, std::uint64_t size, const std::string& digest,
                            std::uint64_t* counted = nullptr) {
    ByteCounter progress;
    auto done = download_file("installer", url, dir, lt::download_client(), {}, progress,
                              {.expected_size = size, .stop = {}, .digest = sys::ExpectedDigest::from_text(digest)});
    if (counted) *counted = progress.load();
    return done;
}

// The download of `url` in a child process, killed with SIGKILL once its
// record counts at least `target` bytes. Returns false when the child ended
// before (it was too fast to be killed halfway).
bool kill_download_at(const std::string& url, const fs::path& dir, std::uint64_t size, const std::string& digest,
                      std::uint64_t target, const fs::path& record_file) {
    const pid_t child = lt::start_process({LARKWELL_DOWNLOAD_CHILD, url, dir.string(), std::to_string(size), digest});
    if (child < 0) return false;
    return lt::kill_when(
        child,
        [&] {
            auto record = read_record(record_file);
            return record && record->done_bytes() >= target;
        },
        std::chrono::seconds(120));
}

// The first byte of every gap between the done ranges of `record`, and the
// gaps themselves.
std::vector<ByteRange> gaps_of(const ResumeRecord& record) {
    std::vector<ByteRange> gaps;
    std::uint64_t next = 0;
    for (const ByteRange& range : record.done) {
        if (range.first > next) gaps.push_back({.first = next, .end = range.first});
        next = range.end;
    }
    if (next < record.size) gaps.push_back({.first = next, .end = record.size});
    return gaps;
}

// A process killed at a random point of a download over four connections: the
// next run asks only for bytes its record lacks (each request starts in a gap
// and asks no further than that gap's end, so nothing the record counts is
// sent again), and the file ends byte-exact with the right digest.
TEST(Resume, AKilledDownloadStartedAgainAsksOnlyForWhatItsRecordLacksAndEndsByteExact) {
    const std::string body = random_bytes(96 * 1024 * 1024 + 1, 7);
    const std::string digest = md5_text(body);
    HttpServer server;
    // About 6 MiB/s per connection, 25 MiB/s in all: the last 15 % of the
    // file (where the kill may be due) takes over half a second, two saves of
    // the record, so the kill comes before the record holds every byte.
    server.serve_bytes("/olvenna-2.0.0.zip", body,
                       FileOptions::with(lt::Delivery::paced(64 * 1024, std::chrono::milliseconds(10))));
    TempDir dir;
    const std::string url = server.url("/olvenna-2.0.0.zip");
    const fs::path record_file = dir / "olvenna-2.0.0.zip.download.resume";

    std::random_device seed;
    const double fraction = std::uniform_real_distribution<double>(0.15, 0.85)(seed);
    const auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(body.size()));
    SCOPED_TRACE(fmt::format("killed once the record counted {} bytes ({:.0f} %)", target, fraction * 100));
    ASSERT_TRUE(kill_download_at(url, dir.path(), body.size(), digest, target, record_file))
        << "the child finished before it could be killed";

    const ResumeRecord record = read_record(record_file).value();
    ASSERT_GE(record.done_bytes(), target);
    const std::vector<ByteRange> gaps = gaps_of(record);
    ASSERT_FALSE(gaps.empty());
    const std::size_t before = server.requests_for("/olvenna-2.0.0.zip").size();
    log::LogCapture logs;
    std::uint64_t counted = 0;

    auto done = download(url, dir.path(), body.size(), digest, &counted);

    ASSERT_TRUE(done.has_value()) << done.error().message;
    const auto requests = server.requests_for("/olvenna-2.0.0.zip");
    EXPECT_EQ(requests[before].range(), "bytes=0-0") << "the size probe";
    std::uint64_t asked_from_gap_starts = 0;
    for (std::size_t i = before + 1; i < requests.size(); ++i) {
        const std::string range = requests[i].range().value_or("");
        std::uint64_t first = 0, last = 0;
        ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << range;
        const bool inside_a_gap =
            std::ranges::any_of(gaps, [&](const ByteRange& gap) { return first >= gap.first && last < gap.end; });
        EXPECT_TRUE(inside_a_gap) << range << " asks for bytes the record counts";
        asked_from_gap_starts += std::ranges::count_if(gaps, [&](const ByteRange& gap) { return gap.first == first; });
    }
    EXPECT_EQ(asked_from_gap_starts, gaps.size()) << "every gap fetched from its first byte";
    EXPECT_TRUE(lt::read_file(done->path) == body) << "the resumed file differs";
    ASSERT_TRUE(done->digest.has_value());
    EXPECT_EQ(done->digest->text(), digest);
    EXPECT_EQ(counted, body.size());
    EXPECT_FALSE(fs::exists(dir / "olvenna-2.0.0.zip.download"));
    const ResumeRecord complete = read_record(record_file).value();
    EXPECT_EQ(complete.done, (std::vector<ByteRange>{{0, body.size()}}))
        << "the record stays beside the file, complete";
    std::string offsets;
    for (const ByteRange& gap : gaps) offsets += (offsets.empty() ? "" : ", ") + std::to_string(gap.first);
    const auto resumes = logs.messages(log::DOWNLOAD);
    EXPECT_NE(std::find(resumes.begin(), resumes.end(), "resume " + url + " from offsets " + offsets), resumes.end());

    // A run killed after the file was complete but before it was used takes
    // it again without fetching a byte of it.
    const std::size_t after = server.requests_for("/olvenna-2.0.0.zip").size();
    auto again = download(url, dir.path(), body.size(), digest);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(ranges_after(server, "/olvenna-2.0.0.zip", after), (std::vector<std::string>{"bytes=0-0"}));
    EXPECT_EQ(again->digest.value().text(), digest);
    EXPECT_TRUE(lt::read_file(again->path) == body);
}

// A record is used only when it describes exactly this download and the file
// holds what it counts; otherwise the download starts from byte 0 and says why.
TEST(Resume, ARecordThatDoesNotDescribeTheFileIsIgnoredAndTheDownloadStartsAfresh) {
    const std::string body = random_bytes(200000, 11);
    const std::string digest = md5_text(body);
    HttpServer server;
    server.serve_bytes("/app.zip", body);
    const std::string url = server.url("/app.zip");
    const ResumeRecord good{.url = url, .size = body.size(), .digest = digest, .done = {{0, 1000}}};
    struct Case {
        const char* name;
        std::function<std::string(ResumeRecord)> record;  // the record's text
        std::size_t file_bytes;                           // of the body, in the partial file
        std::string reason;
    };
    const std::vector<Case> cases{
        {"an offset past the data",
         [](ResumeRecord r) {
             r.done[0].end = 5000;
             return record_text(r);
         },
         1000, "the file holds 1000 bytes, the record counts up to 5000"},
        {"another digest",
         [](ResumeRecord r) {
             r.digest = std::string(32, '0');
             return record_text(r);
         },
         1000, "the record is of another digest"},
        {"another URL",
         [](ResumeRecord r) {
             r.url += "?t=1";
             return record_text(r);
         },
         1000, "the record is of another URL"},
        {"another size",
         [](ResumeRecord r) {
             r.size = 123;
             return record_text(r);
         },
         1000, "the record is of a file of 123 bytes, not 200000"},
        {"overlapping ranges",
         [](ResumeRecord r) {
             r.done.push_back({500, 900});
             return record_text(r);
         },
         1000, "the done ranges of the record overlap or are out of order"},
        {"a range past the file's end",
         [](ResumeRecord r) {
             r.done[0].end = 300000;
             return record_text(r);
         },
         200000, "the record counts bytes up to 300000 in a file of 200000 bytes"},
        {"a record of the former format, with ranges per part",
         [&](ResumeRecord) {
             return nlohmann::json{{"url", url}, {"size", 200000}, {"digest", digest}, {"parts", {{0, 199999, 1000}}}}
                 .dump();
         },
         1000, "the record lacks url, size, digest or done"},
        {"no record at all", [](ResumeRecord) { return std::string("{\"url\": "); }, 1000,
         "the record is no JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lt::write_file(dir / "app.zip.download", body.substr(0, c.file_bytes));
        lt::write_file(dir / "app.zip.download.resume", c.record(good));
        const std::size_t before = server.requests_for("/app.zip").size();
        log::LogCapture logs;

        auto done = download(url, dir.path(), body.size(), digest);

        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_EQ(ranges_after(server, "/app.zip", before), (std::vector<std::string>{"bytes=0-0", "bytes=0-199999"}));
        EXPECT_TRUE(lt::read_file(done->path) == body);
        EXPECT_EQ(done->digest.value().text(), digest);
        const auto lines = logs.messages(log::DOWNLOAD);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "not resuming " + url + ": " + c.reason), lines.end())
            << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_EQ(read_record(dir / "app.zip.download.resume").value().done_bytes(), body.size());
    }
}

// A record whose bytes the server no longer serves by range (it answers 200
// to every range) fails that call and is dropped: the next one starts afresh
// instead of failing the same way on every run.
TEST(Resume, ARecordTheServerCannotContinueIsDroppedAndTheNextCallStartsAfresh) {
    const std::string body = random_bytes(200000, 13);
    const std::string digest = md5_text(body);
    HttpServer server;
    FileOptions ignoring;
    ignoring.ignore_range = true;
    server.serve_bytes("/app.zip", body, ignoring);
    const std::string url = server.url("/app.zip");
    TempDir dir;
    lt::write_file(dir / "app.zip.download", body.substr(0, 1000));
    lt::write_file(dir / "app.zip.download.resume",
                   record_text({.url = url, .size = body.size(), .digest = digest, .done = {{0, 1000}}}));

    auto refused = download(url, dir.path(), body.size(), digest);

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::server_status);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    auto fresh = download(url, dir.path(), body.size(), digest);

    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_TRUE(lt::read_file(fresh->path) == body);
}

// The digest computed while downloading equals the digest of the finished
// file read whole, on every path a download takes: one piece, pieces over
// several connections completing in any order, pieces broken and resumed from
// their offset, a server that answers every range with the whole file, a
// resumed file.
TEST(Resume, TheDigestOfADownloadEqualsTheWholeFileDigestOnEveryPath) {
    const std::string big = random_bytes(62914561, 17);  // three connections, eight pieces
    const std::string small = random_bytes(300001, 19);
    HttpServer server;
    server.serve_bytes("/one.zip", small);
    server.serve_bytes("/three.zip", big);
    // Each piece's first answer breaks after 5 MB; the resumed ones complete.
    server.route("/broken.zip", [&big](const lt::Request& r) {
        FileOptions options;
        if (lt::range_start(r).value_or(1) % PIECE_SIZE == 0) options.delivery.break_after = 5000000;
        return lt::file_reply(r, big, options);
    });
    FileOptions ignoring;
    ignoring.ignore_range = true;
    server.serve_bytes("/whole.zip", big, ignoring);
    // The later pieces first, the first ones last.
    server.route("/reversed.zip", [&big](const lt::Request& r) {
        const auto start = lt::range_start(r).value_or(big.size());
        const int delay = start == 0 ? 300 : start == PIECE_SIZE ? 150 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return lt::file_reply(r, big);
    });
    struct Case {
        const char* path;
        const std::string* body;
        sys::DigestAlgorithm algorithm;
    };
    using enum sys::DigestAlgorithm;
    for (const Case& c :
         {Case{"/one.zip", &small, md5}, Case{"/one.zip", &small, sha512}, Case{"/three.zip", &big, sha512},
          Case{"/broken.zip", &big, md5}, Case{"/whole.zip", &big, sha512}, Case{"/reversed.zip", &big, md5}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.algorithm == md5 ? "md5" : "sha512"));
        TempDir dir, scratch;
        lt::write_file(scratch / "body", *c.body);
        const std::string expected = sys::compute_file_digest(scratch / "body", c.algorithm).value().text();

        auto done = download(server.url(c.path), dir.path(), c.body->size(), expected);

        ASSERT_TRUE(done.has_value()) << done.error().message;
        ASSERT_TRUE(done->digest.has_value());
        EXPECT_EQ(done->digest->text(), expected);
    }
    // A file half of which an earlier call left.
    TempDir dir;
    const std::string digest = md5_text(big);
    lt::write_file(dir / "three.zip.download", big.substr(0, 30000000));
    const ResumeRecord record{
        .url = server.url("/three.zip"), .size = big.size(), .digest = digest, .done = {{0, 30000000}}};
    lt::write_file(dir / "three.zip.download.resume", record_text(record));
    auto resumed = download(server.url("/three.zip"), dir.path(), big.size(), digest);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(resumed->digest.value().text(), digest);
}

}  // namespace
