#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "install/events.h"
#include "shell/bridge_event_sink.h"
#include "shell/bridge_protocol.h"
#include "shell/event_coalescer.h"

namespace larkwell::shell {
namespace {

using namespace std::chrono_literals;
using Clock = EventCoalescer::Clock;

BridgeEvent downloading(double progress) {
    return {"install_state_changed",
            install::InstallStatePayload{install::InstallState::Downloading, std::nullopt, progress, 100}.to_json()};
}
BridgeEvent installing(const std::string& role) {
    return {"install_state_changed",
            install::InstallStatePayload{install::InstallState::Installing, role, std::nullopt, std::nullopt}.to_json()};
}
BridgeEvent finished() { return {"install_finished", install::InstallResult{}.to_json()}; }

// "D<progress>" / "I<role>" / "F": what the page would receive, in order.
std::string tag(const BridgeEvent& e) {
    if (e.name == "install_finished") return "F";
    const std::string state = e.payload["state"];
    if (state == "Downloading") return "D" + std::to_string(static_cast<int>(e.payload["progress"].get<double>()));
    return state.substr(0, 1) + e.payload["role"].get<std::string>();
}

struct Recorder {
    std::vector<std::string> delivered;
    std::optional<Clock::time_point> flush_at;
    void take(EventCoalescer::Outcome o) {
        for (const auto& e : o.deliver) delivered.push_back(tag(e));
        if (o.flush_at) flush_at = o.flush_at;
    }
};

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
    EXPECT_FALSE(coalescer.has_pending());

    r.take(coalescer.push(downloading(10), t0 + 120ms));  // a quiet interval has passed: at once
    EXPECT_EQ(r.delivered.back(), "D10");
}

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
        if (r.flush_at && *r.flush_at <= now) {
            r.flush_at.reset();
            r.take(coalescer.flush(now));
        }
        r.take(coalescer.push(downloading(ms % 100), now));
    }
    EXPECT_LE(r.delivered.size(), 20u);
    EXPECT_GE(r.delivered.size(), 19u);
}

TEST(BridgeEventSink, PostsEventScriptsInEmissionOrderAndFlushesTheLatestDownload) {
    std::vector<std::string> posted;
    std::vector<std::chrono::milliseconds> flushes;
    BridgeEventSink sink([&](std::string script) { posted.push_back(std::move(script)); return true; },
                         [&](std::chrono::milliseconds delay) { flushes.push_back(delay); }, 1h);
    sink.emit_state({install::InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt});
    for (int i = 0; i < 5; ++i)
        sink.emit_state({install::InstallState::Downloading, std::nullopt, static_cast<double>(i), 10});
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_GT(flushes[0], 0ms);
    sink.emit_finished({true, "Download failed"});
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0], event_script("install_state_changed",
                                      install::InstallStatePayload{install::InstallState::Parsing, {}, {}, {}}.to_json()));
    EXPECT_NE(posted[2].find(R"("progress":4.0)"), std::string::npos) << posted[2];
    EXPECT_EQ(posted[3], event_script("install_finished", install::InstallResult{true, "Download failed"}.to_json()));
}

}  // namespace
}  // namespace larkwell::shell
