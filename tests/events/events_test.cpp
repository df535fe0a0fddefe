// Typed events, their JSON text, and the thinning of "Downloading" events
// shared by the window's bridge and the silent mode.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/coalescing_cases.h"
#include "events/coalescing_sink.h"
#include "events/event_coalescer.h"
#include "events/event_json.h"
#include "events/events.h"
#include "install/sandbox.h"

namespace larkwell::events {
namespace {

using namespace std::chrono_literals;
using Clock = EventCoalescer::Clock;

// Each case pairs an event with its exact JSON text. NaN and both infinities come out as null, the
// largest 64-bit total is written whole, and 100.0 keeps its decimal point. The event name is
// "install_finished" only for an InstallResult; every state payload is "install_state_changed".
TEST(EventJson, WritesEachPayloadsKeysInOrderWithNullForAbsentOrNonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<Event, std::string> cases[] = {
        {InstallStatePayload{InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt},
         R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
        {InstallStatePayload{InstallState::Downloading, std::nullopt, 12.5, 18446744073709551615u},
         R"({"state":"Downloading","role":null,"progress":12.5,"total_bytes":18446744073709551615})"},
        {InstallStatePayload{InstallState::Downloading, std::nullopt, nan, 10},
         R"({"state":"Downloading","role":null,"progress":null,"total_bytes":10})"},
        {InstallStatePayload{InstallState::Installing, "ffmpeg", -inf, 0},
         R"({"state":"Installing","role":"ffmpeg","progress":null,"total_bytes":0})"},
        {InstallStatePayload{InstallState::Installing, "installer", 100.0, std::nullopt},
         R"({"state":"Installing","role":"installer","progress":100.0,"total_bytes":null})"},
        {InstallResult{}, R"({"error":false,"message":null})"},
        {InstallResult{true, "Download failed"}, R"({"error":true,"message":"Download failed"})"},
    };
    for (const auto& [event, text] : cases) {
        EXPECT_EQ(payload_json(event).dump(), text);
        EXPECT_EQ(event_name(event),
                  std::holds_alternative<InstallResult>(event) ? "install_finished" : "install_state_changed");
    }
}

// The total is fixed at 100 and the role is absent. Only the progress tells these events apart.
Event downloading(double progress) {
    return InstallStatePayload{InstallState::Downloading, std::nullopt, progress, 100};
}
Event installing(const std::string& role) {
    return InstallStatePayload{InstallState::Installing, role, std::nullopt, std::nullopt};
}
Event finished() { return InstallResult{}; }

// "D<progress>" / "I<role>" / "F": what the page would receive, in order.
std::string tag(const Event& e) {
    // Downloading events tag as "D" plus the progress cut to an int, so 2.5 would give "D2", and
    // they must carry a progress. Other states tag as the first letter of their name plus the
    // role, for example "Iffmpeg".
    if (std::holds_alternative<InstallResult>(e)) return "F";
    const auto& state = std::get<InstallStatePayload>(e);
    if (state.state == InstallState::Downloading) return "D" + std::to_string(static_cast<int>(*state.progress));
    return std::string(install_state_name(state.state).substr(0, 1)) + state.role.value_or("");
}

// Gathers the tags across outcomes. An outcome without a flush time leaves the earlier one in
// place.
struct Recorder {
    std::vector<std::string> delivered;
    std::optional<Clock::time_point> flush_at;
    void take(EventCoalescer::Outcome o) {
        for (const auto& e : o.deliver) delivered.push_back(tag(e));
        if (o.flush_at) flush_at = o.flush_at;
    }
};

// Ten pushes arrive 1 ms apart with a 50 ms interval. Only the first, at t0, is delivered at once.
// Each later push replaces the held one, and the flush is asked for t0 + 50 ms, the first delivery
// plus the interval.
TEST(EventCoalescer, ThinsABurstOfDownloadingEventsButDeliversTheLatest) {
    EventCoalescer coalescer(50ms);
    Recorder r;
    const Clock::time_point t0{};
    for (int i = 0; i < 10; ++i) r.take(coalescer.push(downloading(i), t0 + std::chrono::milliseconds(i)));
    EXPECT_EQ(r.delivered, std::vector<std::string>{"D0"});
    ASSERT_TRUE(r.flush_at);
    EXPECT_EQ(*r.flush_at, t0 + 50ms);

    r.take(coalescer.flush(t0 + 20ms));  // too early: nothing, asked again for the due time
    EXPECT_EQ(r.delivered, std::vector<std::string>{"D0"});
    r.take(coalescer.flush(t0 + 50ms));
    EXPECT_EQ(r.delivered, (std::vector<std::string>{"D0", "D9"}));
    // The flush that delivered D9 leaves nothing held back.
    EXPECT_FALSE(coalescer.has_pending());

    // The last delivery was at 50 ms, so 70 ms have passed, which is more than the 50 ms interval.
    r.take(coalescer.push(downloading(10), t0 + 120ms));  // a quiet interval has passed: at once
    EXPECT_EQ(r.delivered.back(), "D10");
}

// D2 is superseded by D3, and Installing at 3 ms pushes D3 out ahead of itself. D4 is then held
// until the result forces it out, so D2 is the only event lost.
TEST(EventCoalescer, OtherEventsForceOutThePendingDownloadAndKeepTheirOrder) {
    EventCoalescer coalescer(50ms);
    Recorder r;
    const Clock::time_point t0{};
    r.take(coalescer.push(downloading(1), t0));
    r.take(coalescer.push(downloading(2), t0 + 1ms));
    r.take(coalescer.push(downloading(3), t0 + 2ms));
    r.take(coalescer.push(installing("ffmpeg"), t0 + 3ms));
    r.take(coalescer.push(downloading(4), t0 + 4ms));
    r.take(coalescer.push(finished(), t0 + 5ms));
    EXPECT_EQ(r.delivered, (std::vector<std::string>{"D1", "D3", "Iffmpeg", "D4", "F"}));
    r.take(coalescer.flush(t0 + 1s));  // the scheduled flush finds nothing left
    EXPECT_EQ(r.delivered.size(), 5u);
}

TEST(EventCoalescer, DeliversAtMostTwentyDownloadingEventsASecond) {
    EventCoalescer coalescer(50ms);
    Recorder r;
    const Clock::time_point t0{};
    for (int ms = 0; ms < 1000; ++ms) {
        const auto now = t0 + std::chrono::milliseconds(ms);
        // Resetting before the flush means only an outcome that asks again sets a new time.
        // Otherwise a stale time would trigger a flush on every later millisecond.
        if (r.flush_at && *r.flush_at <= now) {
            r.flush_at.reset();
            r.take(coalescer.flush(now));
        }
        r.take(coalescer.push(downloading(ms % 100), now));
    }
    // One delivery per 50 ms window over 1000 ms gives at most 20. The lower bound allows one
    // fewer.
    EXPECT_LE(r.delivered.size(), 20u);
    EXPECT_GE(r.delivered.size(), 19u);
}

TEST(EventCoalescer, ALateFlushLetsANewerDownloadThroughAtOnceAndDrainIgnoresTheInterval) {
    EventCoalescer coalescer(50ms);
    Recorder r;
    const Clock::time_point t0{};
    r.take(coalescer.push(downloading(1), t0));
    r.take(coalescer.push(downloading(2), t0 + 10ms));
    // The due time is counted from D1's delivery at t0, not from D2's push at 10 ms.
    EXPECT_EQ(coalescer.due(), t0 + 50ms);
    // The flush due at 50 ms has not come yet; the newer event supersedes the
    // held-back one and, the interval being over, goes out at once.
    r.take(coalescer.push(downloading(3), t0 + 60ms));
    EXPECT_FALSE(coalescer.has_pending());
    // This late flush finds nothing to deliver, because D3 has already gone out and D2 was
    // dropped.
    r.take(coalescer.flush(t0 + 61ms));
    EXPECT_EQ(r.delivered, (std::vector<std::string>{"D1", "D3"}));

    // D4 comes only 10 ms after D3's delivery, so it is held.
    r.take(coalescer.push(downloading(4), t0 + 70ms));
    r.take(coalescer.drain(t0 + 71ms));
    EXPECT_EQ(r.delivered, (std::vector<std::string>{"D1", "D3", "D4"}));
    EXPECT_EQ(coalescer.due(), std::nullopt);
    // D5 comes 9 ms after the drain delivered D4, which is inside the interval, so it is held.
    r.take(coalescer.push(downloading(5), t0 + 80ms));  // the drain counts as a delivery
    EXPECT_TRUE(coalescer.has_pending());
}

// Records deliveries with the thread that made them.
struct Delivered {
    // A single lock guards both vectors, because deliveries can come from the sink's flusher
    // thread as well as from emitting threads.
    std::mutex mutex;
    std::vector<std::string> tags;
    std::vector<std::thread::id> threads;
    bool take(const Event& e) {
        std::lock_guard lock(mutex);
        tags.push_back(tag(e));
        threads.push_back(std::this_thread::get_id());
        return true;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return tags;
    }
};

// With a 200 ms interval, D1 goes out at once and D2 is superseded by D3. The test then waits
// until the sink no longer holds D3.
TEST(CoalescingSink, ItsFlusherDeliversTheHeldBackDownloadOnceTheIntervalHasPassed) {
    Delivered seen;
    CoalescingSink sink([&](const Event& e) { return seen.take(e); }, 200ms);
    sink.emit_state({InstallState::Downloading, std::nullopt, 1.0, 100});
    sink.emit_state({InstallState::Downloading, std::nullopt, 2.0, 100});
    sink.emit_state({InstallState::Downloading, std::nullopt, 3.0, 100});
    ASSERT_TRUE(sink.holding());
    ASSERT_TRUE(install::test::wait_until([&] { return !sink.holding(); }));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"D1", "D3"}));
    // The lock is taken because `threads` is read directly rather than through a snapshot.
    std::lock_guard lock(seen.mutex);
    EXPECT_NE(seen.threads.back(), std::this_thread::get_id()) << "delivered by the flusher, not an emit";
}

// The hour-long interval keeps any flush from firing during a case. The inner block's end destroys
// the sink, which must deliver whatever it still holds.
TEST(CoalescingSink, FollowsEveryCoalescingCaseAndDeliversWhatIsHeldBackWhenDestroyed) {
    for (const auto& c : test::coalescing_cases()) {
        SCOPED_TRACE(c.name);
        Delivered seen;
        {
            CoalescingSink sink([&](const Event& e) { return seen.take(e); }, 1h);
            for (const auto& event : c.events) sink.emit(event);
            // The sink is holding exactly when the case expects more events at the end than at
            // once.
            EXPECT_EQ(sink.holding(), c.at_end.size() > c.at_once.size());
            EXPECT_EQ(seen.snapshot(), test::delivered_form(c, c.at_once, tag));
        }
        EXPECT_EQ(seen.snapshot(), test::delivered_form(c, c.at_end, tag));
    }
}

// Each of four threads emits 2000 downloads, plus an Installing event after every hundredth whose
// role is "thread:index". The 1 ms interval lets the flusher run while the emits go on.
TEST(CoalescingSink, KeepsEachThreadsOrderAndLosesNoOtherEventUnderConcurrentEmits) {
    Delivered seen;
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 2000;
    {
        CoalescingSink sink([&](const Event& e) { return seen.take(e); }, 1ms);
        // The emitters are declared after the sink, so they are destroyed first. Each jthread
        // joins on destruction, so every emit finishes before the sink's destructor delivers what
        // it holds.
        std::vector<std::jthread> emitters;
        for (int t = 0; t < THREADS; ++t)
            emitters.emplace_back([&sink, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    sink.emit_state({InstallState::Downloading, std::nullopt, static_cast<double>(i % 100), 100});
                    if (i % 100 == 99)
                        sink.emit_state({InstallState::Installing, std::to_string(t) + ":" + std::to_string(i),
                                         std::nullopt, std::nullopt});
                }
            });
    }
    // Every "Installing" event arrives, each thread's in its own order.
    std::vector<int> last(THREADS, -1);
    int installing_seen = 0;
    for (const auto& t : seen.snapshot()) {
        // Downloading tags are skipped because they may be superseded. An Installing tag like
        // "I2:199" parses to thread 2, index 199.
        if (t[0] != 'I') continue;
        ++installing_seen;
        const auto colon = t.find(':');
        const int thread = std::stoi(t.substr(1, colon - 1));
        const int index = std::stoi(t.substr(colon + 1));
        // Each thread's indexes must strictly rise.
        EXPECT_GT(index, last[thread]);
        last[thread] = index;
    }
    // Four threads times 2000 emits divided by 100 gives 80 Installing events, and none may be
    // lost.
    EXPECT_EQ(installing_seen, THREADS * PER_THREAD / 100);
}

}  // namespace
}  // namespace larkwell::events
