/*
 * Checks plan_pieces, which cuts a total into PIECE_SIZE pieces in file order with a shorter last
 * piece and separately counts the connections that fetch them. It also checks range_header_value,
 * which builds the Range header for a piece or for what remains of one, and get_file_name's
 * reading of URLs.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "download/file_name.h"
#include "download/piece_plan.h"

using namespace larkwell::download;

namespace {

// The expected piece boundaries below are written as multiples of this.
constexpr std::uint64_t MiB = 1024 * 1024;
// The last byte expected for the single piece of an empty file.
constexpr std::uint64_t MAX = 18446744073709551615ULL;

}  // namespace

// The connection count is the former part count: one up to 50 MiB, then one
// per started 30 MiB, never more than four.
TEST(PiecePlan, CountsConnectionsBySizeAndCutsEightMiBPiecesInFileOrder) {
    // last_piece is the inclusive range of the final piece. It is enough to show both the piece
    // count and that the last piece is cut short.
    struct Case {
        std::uint64_t total, connections, pieces;
        std::pair<std::uint64_t, std::uint64_t> last_piece;
        std::string first_range_header;
    };
    // The piece count rounds up. For example, 52428800 bytes are 6.25 pieces, so seven, and the
    // last runs from 48 MiB to byte 52428799. From 8 MiB up, the first header always stops at byte
    // 8388607.
    const std::vector<Case> cases = {
        {0, 1, 1, {0, MAX}, "bytes=0-"},
        {1, 1, 1, {0, 0}, "bytes=0-"},
        {1000, 1, 1, {0, 999}, "bytes=0-999"},
        {8 * MiB, 1, 1, {0, 8 * MiB - 1}, "bytes=0-8388607"},
        {8 * MiB + 1, 1, 2, {8 * MiB, 8 * MiB}, "bytes=0-8388607"},
        {52428800, 1, 7, {48 * MiB, 52428799}, "bytes=0-8388607"},
        {52428801, 2, 7, {48 * MiB, 52428800}, "bytes=0-8388607"},
        {62914561, 3, 8, {56 * MiB, 62914560}, "bytes=0-8388607"},
        {104857600, 4, 13, {96 * MiB, 104857599}, "bytes=0-8388607"},
        {1073741824, 4, 128, {1016 * MiB, 1073741823}, "bytes=0-8388607"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        const PiecePlan plan = plan_pieces(c.total);
        EXPECT_EQ(plan.total, c.total);
        EXPECT_EQ(plan.connections, c.connections);
        EXPECT_EQ(plan.piece_size, PIECE_SIZE);
        // ASSERT ends the case here, so back() is never read from a vector of the wrong size.
        ASSERT_EQ(plan.pieces.size(), c.pieces);
        EXPECT_EQ(plan.pieces.back(), c.last_piece);
        EXPECT_EQ(range_header_value(plan.pieces[0].first, plan.pieces[0].second), c.first_range_header);
    }
}

TEST(PiecePlan, NeverPlansMoreThanFourConnectionsAndCoversEveryByteOnce) {
    for (std::uint64_t total : {52428801ULL, 94371841ULL, 123456789ULL, 5000000000ULL, 1ULL << 40}) {
        SCOPED_TRACE(total);
        const PiecePlan plan = plan_pieces(total);
        EXPECT_LE(plan.connections, 4u);
        std::uint64_t next = 0;
        for (const auto& [first, last] : plan.pieces) {
            EXPECT_EQ(first, next);
            EXPECT_GE(last, first);
            // Besides starting where the one before ended, each piece is at most PIECE_SIZE long.
            EXPECT_LE(last - first + 1, PIECE_SIZE);
            next = last + 1;
        }
        EXPECT_EQ(next, total);
    }
}

TEST(PiecePlan, AResumedRangeAsksFromTheCurrentOffset) {
    EXPECT_EQ(range_header_value(20972521, 41943041), "bytes=20972521-41943041");
    // A last byte of 0 gives an open-ended range from the offset.
    EXPECT_EQ(range_header_value(1000, 0), "bytes=1000-");
}

TEST(FileName, IsTheLowerCasedLastPathSegmentOfTheSerialisedUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://cdn.example.com/release/Setup.DMG", "setup.dmg"},
        {"https://cdn.example.com/release/Setup.DMG?t=1.2.3", "setup.dmg"},
        {"https://cdn.example.com/release/Setup.DMG#Part", "setup.dmg"},
        {"https://cdn.example.com/a/B%2Dc.ZIP", "b%2dc.zip"},
        {"https://cdn.example.com/My App.zip", "my%20app.zip"},
        {"HTTPS://CDN.EXAMPLE.COM/x/../App.7z", "app.7z"},
        {"https://cdn.example.com/a/%2E%2E", ""},  // a dot segment: the path ends in "/"
        {"https://cdn.example.com/dir/", ""},
        {"https://cdn.example.com", ""},
        {"mailto:someone@example.com", ""},
        {"not a url", ""},
        {"", ""},
    };
    // Streaming the URL into the failure message names the case that failed.
    for (const auto& [url, name] : cases) EXPECT_EQ(get_file_name(url), name) << url;
}
