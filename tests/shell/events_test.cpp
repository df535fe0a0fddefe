/*
 * Tests of BridgeEventSink, which turns events into scripts and posts them through the callback
 * given to it, with a hold-back interval as its second argument. The first test runs each shared
 * coalescing case with a one-hour interval, so timing never releases anything. It expects the
 * at_once form right after emitting and the at_end form once the sink's scope has ended. The
 * second test uses a 100 ms interval so the held state is posted by time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "events/coalescing_cases.h"
#include "events/event_json.h"
#include "events/events.h"
#include "shell/bridge_event_sink.h"
#include "shell/bridge_protocol.h"

namespace larkwell::shell {
namespace {

using namespace std::chrono_literals;

TEST(BridgeEventSink, PostsTheScriptsOfEveryCoalescingCaseInEmissionOrderAndWhatIsHeldBackWhenDestroyed) {
    const auto script_of = [](const events::Event& event) {
        return event_script(events::event_name(event), events::payload_json(event));
    };
    for (const auto& c : events::test::coalescing_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> posted;
        {
            BridgeEventSink sink(
                [&](std::string script) {
                    posted.push_back(std::move(script));
                    return true;
                },
                1h);
            for (const auto& event : c.events) sink.emit(event);
            EXPECT_EQ(posted, events::test::delivered_form(c, c.at_once, script_of));
        }
        EXPECT_EQ(posted, events::test::delivered_form(c, c.at_end, script_of));
    }
}

TEST(BridgeEventSink, PostsAHeldBackDownloadByItselfOnceTheIntervalHasPassed) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> posted;
    BridgeEventSink sink(
        [&](std::string script) {
            // The lock is needed because the held state can be posted from a thread other than the
            // waiting test's.
            std::lock_guard lock(mutex);
            posted.push_back(std::move(script));
            changed.notify_all();
            return true;
        },
        100ms);
    for (int i = 0; i < 5; ++i)
        sink.emit_state({events::InstallState::Downloading, std::nullopt, static_cast<double>(i), 10});
    std::unique_lock lock(mutex);
    // Two posts in all. The second carries progress 4, the last of the five states, so the states
    // in between were replaced rather than queued.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return posted.size() == 2; }));
    EXPECT_NE(posted[1].find(R"("progress":4.0)"), std::string::npos) << posted[1];
}

}  // namespace
}  // namespace larkwell::shell
