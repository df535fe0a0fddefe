/*
 * Checks plan_parts and range_header_value, then get_file_name. plan_parts splits a known total
 * into inclusive byte ranges in file order. range_header_value turns one range's first and last
 * byte into a Range header value. get_file_name reduces a URL to its lower-cased last path
 * segment.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "download/file_name.h"
#include "download/part_plan.h"

using namespace larkwell::download;

namespace {

// One expected plan: the part count, the part size, every inclusive [first, last] range in order,
// and the header value for the first range.
struct PlanCase {
    std::uint64_t total;
    std::uint64_t parts;
    std::uint64_t part_size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::string first_range_header;
};

}  // namespace

TEST(PartPlan, SplitsBySizeIntoAtMostFourRanges) {
    // The largest 64-bit value. The empty file's single range is expected to end here, and its
    // header still carries no last byte.
    const std::uint64_t MAX = 18446744073709551615ULL;
    // Up to 52428800 bytes make one part. Past that, the part size rounds up and the last part is
    // shorter. For example, 62914561 bytes make three parts of 20971521, and the last runs from
    // 41943042 to 62914560.
    const std::vector<PlanCase> cases = {
        {0, 1, 0, {{0, MAX}}, "bytes=0-"},
        {1, 1, 1, {{0, 0}}, "bytes=0-"},
        {1000, 1, 1000, {{0, 999}}, "bytes=0-999"},
        {52428800, 1, 52428800, {{0, 52428799}}, "bytes=0-52428799"},
        {52428801, 2, 26214401, {{0, 26214400}, {26214401, 52428800}}, "bytes=0-26214400"},
        {62914561, 3, 20971521, {{0, 20971520}, {20971521, 41943041}, {41943042, 62914560}}, "bytes=0-20971520"},
        {104857600,
         4,
         26214400,
         {{0, 26214399}, {26214400, 52428799}, {52428800, 78643199}, {78643200, 104857599}},
         "bytes=0-26214399"},
        {1073741824,
         4,
         268435456,
         {{0, 268435455}, {268435456, 536870911}, {536870912, 805306367}, {805306368, 1073741823}},
         "bytes=0-268435455"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        const PartPlan plan = plan_parts(c.total);
        EXPECT_EQ(plan.total, c.total);
        EXPECT_EQ(plan.parts, c.parts);
        EXPECT_EQ(plan.part_size, c.part_size);
        EXPECT_EQ(plan.ranges, c.ranges);
        // A one-byte file also expects an open-ended header, since its only range ends at byte 0.
        EXPECT_EQ(range_header_value(plan.ranges[0].first, plan.ranges[0].second), c.first_range_header);
    }
}

TEST(PartPlan, NeverPlansMoreThanFourPartsAndCoversEveryByteOnce) {
    for (std::uint64_t total : {52428801ULL, 94371841ULL, 123456789ULL, 5000000000ULL, 1ULL << 40}) {
        SCOPED_TRACE(total);
        const PartPlan plan = plan_parts(total);
        EXPECT_LE(plan.parts, 4u);
        EXPECT_EQ(plan.ranges.size(), plan.parts);
        // next is the byte the following range must start at. Ending at total shows the ranges
        // leave no gap and no overlap.
        std::uint64_t next = 0;
        for (const auto& [first, last] : plan.ranges) {
            EXPECT_EQ(first, next);
            EXPECT_GE(last, first);
            next = last + 1;
        }
        EXPECT_EQ(next, total);
    }
}

TEST(PartPlan, AResumedRangeAsksFromTheCurrentOffset) {
    EXPECT_EQ(range_header_value(20972521, 41943041), "bytes=20972521-41943041");
    // A last byte of 0 leaves the range open, so it asks for everything from the offset on.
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
    for (const auto& [url, name] : cases) EXPECT_EQ(get_file_name(url), name) << url;
}
