// The digest fed while a file is written: whatever the order, overlap, gaps
// and threads of the writes, finish() equals the digest of the file read
// whole; written in file order it reads nothing after the last write.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/output_file.h"
#include "download/progressive_digest.h"
#include "support/paths.h"
#include "system/digest_value.h"

using namespace larkwell;
using namespace larkwell::download;
using larkwell::testing::TempDir;

namespace larkwell::sys {
// Failures show the digest as its feed text.
void PrintTo(const Digest& digest, std::ostream* out) { *out << digest.text(); }
}  // namespace larkwell::sys

namespace {

constexpr std::uint64_t SIZE = (3u << 20) + 4321;  // four ranges of unequal, unaligned sizes
constexpr std::uint64_t CHUNK = 100003;            // what one write of a part carries

std::string random_bytes(std::uint64_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

const std::string& content() {
    static const std::string bytes = random_bytes(SIZE, 15);
    return bytes;
}

// Different bytes for the same offsets: what a rewrite with other content puts there.
const std::string& other_content() {
    static const std::string bytes = random_bytes(SIZE, 51);
    return bytes;
}

struct Range {
    std::uint64_t offset, length;
};

// The four ranges a download splits SIZE into.
std::vector<Range> four_ranges() {
    const std::uint64_t quarter = SIZE / 4;
    return {{0, quarter}, {quarter, quarter}, {2 * quarter, quarter}, {3 * quarter, SIZE - 3 * quarter}};
}

enum class Kind {
    write,     // the original bytes, announced with written()
    rewrite,   // other bytes over the same offsets, announced with written()
    existing,  // the original bytes, in the file before the download: already_written()
};

struct Step {
    Kind kind;
    std::uint64_t offset, length;
    // Two threads may write in one order and announce in the other: a step
    // may do only one half.
    bool to_file = true;
    bool announce = true;
};

// One range as a part writes it: chunk after chunk.
std::vector<Step> chunked(Range range, Kind kind = Kind::write) {
    std::vector<Step> steps;
    for (std::uint64_t at = range.offset; at < range.offset + range.length; at += CHUNK)
        steps.push_back({kind, at, std::min(CHUNK, range.offset + range.length - at)});
    return steps;
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The chunks of the four ranges in a random interleaving, each range in its own order.
std::vector<Step> interleaved(unsigned seed) {
    std::vector<std::vector<Step>> queues;
    for (const Range& r : four_ranges()) queues.push_back(chunked(r));
    std::vector<std::size_t> next(queues.size(), 0);
    std::mt19937 random(seed);
    std::vector<Step> steps;
    while (steps.size() < queues[0].size() + queues[1].size() + queues[2].size() + queues[3].size()) {
        const std::size_t q = random() % queues.size();
        if (next[q] < queues[q].size()) steps.push_back(queues[q][next[q]++]);
    }
    return steps;
}

void apply(OutputFile& file, ProgressiveDigest& digest, const Step& step) {
    const std::string& source = step.kind == Kind::rewrite ? other_content() : content();
    const std::string_view bytes = std::string_view(source).substr(step.offset, step.length);
    if (step.to_file) {
        ASSERT_TRUE(file.write_at(step.offset, bytes));
    }
    if (!step.announce) return;
    if (step.kind == Kind::existing)
        digest.already_written(step.offset, step.length);
    else
        digest.written(step.offset, bytes);
}

constexpr sys::DigestAlgorithm ALGORITHMS[] = {sys::DigestAlgorithm::md5, sys::DigestAlgorithm::sha512};

TEST(ProgressiveDigest, EqualsTheWholeFileDigestWhateverTheOrderOverlapsAndGapsOfTheWrites) {
    const auto r = four_ranges();
    const std::uint64_t hole = r[2].offset + 12345;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t size;
        std::uint64_t tail;  // bytes finish() reads
    };
    const Case cases[] = {
        {"file order", chunked({0, SIZE}), SIZE, 0},
        // The prefix reaches the later ranges when the first arrives; they are
        // read back then, not at the end.
        {"four ranges in reverse order", concat({chunked(r[3]), chunked(r[2]), chunked(r[1]), chunked(r[0])}), SIZE, 0},
        {"chunks of four ranges interleaved", interleaved(7), SIZE, 0},
        {"a range retried from an offset over bytes already hashed",
         concat({chunked(r[0]), chunked({r[0].offset + 2 * CHUNK + 17, r[0].length - 2 * CHUNK - 17}), chunked(r[1]),
                 chunked(r[2]), chunked(r[3])}),
         SIZE, SIZE},
        {"other bytes rewritten over hashed ones", concat({chunked({0, SIZE}), {{Kind::rewrite, 5000, 3 * CHUNK}}}),
         SIZE, SIZE},
        {"two writes ahead of the prefix overlap with other bytes",
         concat(
             {{{Kind::write, r[1].offset, r[1].length}, {Kind::rewrite, r[1].offset + CHUNK, r[1].length - 2 * CHUNK}},
              chunked(r[0]),
              chunked(r[2]),
              chunked(r[3])}),
         SIZE, 0},
        {"a write at the prefix announced after an overlapping later one",
         concat({{{Kind::write, 0, 2 * CHUNK, true, false},
                  {Kind::rewrite, CHUNK, 1000},
                  {Kind::write, 0, 2 * CHUNK, false, true}},
                 chunked({2 * CHUNK, SIZE - 2 * CHUNK})}),
         SIZE, 0},
        {"a resumed file: the start of two ranges already there",
         concat({{{Kind::existing, r[2].offset, 3 * CHUNK}, {Kind::existing, r[0].offset, 2 * CHUNK}},
                 chunked({r[2].offset + 3 * CHUNK, r[2].length - 3 * CHUNK}),
                 chunked(r[3]),
                 chunked({r[0].offset + 2 * CHUNK, r[0].length - 2 * CHUNK}),
                 chunked(r[1])}),
         SIZE, 0},
        {"a hole never written", concat({chunked({0, hole}), chunked({hole + 777, SIZE - hole - 777})}), SIZE,
         SIZE - hole},
        {"nothing", {}, 0, 0},
    };
    for (const Case& c : cases) {
        for (const auto algorithm : ALGORITHMS) {
            SCOPED_TRACE(std::string(c.name) + (algorithm == sys::DigestAlgorithm::md5 ? ", MD5" : ", SHA-512"));
            TempDir dir;
            const auto path = dir / "archive.zip";
            auto file = OutputFile::create(path);
            ASSERT_TRUE(file);
            auto digest = ProgressiveDigest::open(path, algorithm);
            ASSERT_TRUE(digest) << digest.error().message;
            for (const Step& step : c.steps) apply(**file, **digest, step);

            const auto progressive = (*digest)->finish(c.size);
            ASSERT_TRUE(progressive) << progressive.error().message;
            const auto whole = sys::compute_file_digest(path, algorithm);
            ASSERT_TRUE(whole);
            EXPECT_EQ(*progressive, std::optional(*whole));
            EXPECT_EQ((*digest)->tail_bytes(), c.tail);
        }
    }
}

TEST(ProgressiveDigest, EqualsTheWholeFileDigestWithFourWritersAtOnce) {
    struct Case {
        const char* name;
        std::vector<Range> ranges;  // one writer each
    };
    const Case cases[] = {
        {"four ranges", four_ranges()},
        // A server that ignores ranges: every part writes the same bytes.
        {"every writer the whole file", {{0, SIZE}, {0, SIZE}, {0, SIZE}, {0, SIZE}}},
    };
    for (const Case& c : cases) {
        for (const auto algorithm : ALGORITHMS) {
            SCOPED_TRACE(std::string(c.name) + (algorithm == sys::DigestAlgorithm::md5 ? ", MD5" : ", SHA-512"));
            TempDir dir;
            const auto path = dir / "archive.zip";
            auto file = OutputFile::create(path);
            ASSERT_TRUE(file);
            auto digest = ProgressiveDigest::open(path, algorithm);
            ASSERT_TRUE(digest);
            {
                std::vector<std::jthread> writers;
                for (const Range& range : c.ranges)
                    writers.emplace_back([&, range] {
                        for (const Step& step : chunked(range)) apply(**file, **digest, step);
                    });
            }
            const auto progressive = (*digest)->finish(SIZE);
            ASSERT_TRUE(progressive) << progressive.error().message;
            EXPECT_EQ(*progressive, std::optional(*sys::compute_file_digest(path, algorithm)));
        }
    }
}

TEST(ProgressiveDigest, NeedsNoFileWithoutAnAlgorithmAndNamesTheMissingFileOtherwise) {
    TempDir dir;
    const auto missing = dir / "missing.zip";
    auto none = ProgressiveDigest::open(missing, sys::DigestAlgorithm::none);
    ASSERT_TRUE(none);
    (*none)->written(0, "bytes");
    const auto nothing = (*none)->finish(5);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);

    auto md5 = ProgressiveDigest::open(missing, sys::DigestAlgorithm::md5);
    ASSERT_FALSE(md5);
    EXPECT_EQ(md5.error().kind, ErrorKind::disk);
    EXPECT_NE(md5.error().message.find(missing.string()), std::string::npos) << md5.error().message;
}

}  // namespace
