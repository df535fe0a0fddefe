#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/write_back.h"
#include "download/write_out.h"

using namespace larkwell::download;
using namespace std::chrono_literals;

// A range goes to the write-out once it has been in the file for the age, in
// the order handed; what is not due when the download ends is left to the
// system.
TEST(WriteBack, WritesOutRangesOnceTheyAreDueAndLeavesTheRestAtTheEnd) {
    if (!WRITE_OUT_SUPPORTED) GTEST_SKIP() << "no write-out on this platform";
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<std::pair<ByteRange, Clock::time_point>> seen;
    const auto seen_count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };
    const auto age = 300ms;
    std::optional<WriteBack> write_back(
        std::in_place,
        [&](ByteRange range) {
            std::lock_guard lock(mutex);
            seen.emplace_back(range, Clock::now());
        },
        age);

    const auto first_handed = Clock::now();
    write_back->written({.first = 0, .end = 100});
    write_back->written({.first = 100, .end = 200});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen_count(), 0U) << "nothing before its age";
    for (int i = 0; i < 200 && seen_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    write_back->written({.first = 200, .end = 300});
    write_back.reset();

    ASSERT_EQ(seen.size(), 2U) << "the range not due at the end is left";
    EXPECT_EQ(seen[0].first.first, 0U);
    EXPECT_EQ(seen[1].first.first, 100U);
    EXPECT_GE(seen[0].second - first_handed, age);
}
