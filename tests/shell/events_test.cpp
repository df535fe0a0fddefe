#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "install/event_json.h"
#include "install/events.h"
#include "shell/bridge_event_sink.h"
#include "shell/bridge_protocol.h"

namespace larkwell::shell {
namespace {

using namespace std::chrono_literals;

TEST(BridgeEventSink, PostsEventScriptsInEmissionOrderAndFlushesTheLatestDownload) {
    std::vector<std::string> posted;
    BridgeEventSink sink(
        [&](std::string script) {
            posted.push_back(std::move(script));
            return true;
        },
        1h);
    sink.emit_state({install::InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt});
    for (int i = 0; i < 5; ++i)
        sink.emit_state({install::InstallState::Downloading, std::nullopt, static_cast<double>(i), 10});
    ASSERT_EQ(posted.size(), 2u);
    sink.emit_finished({true, "Download failed"});
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0], event_script("install_state_changed", install::payload_json(install::InstallStatePayload{
                                                                   install::InstallState::Parsing, {}, {}, {}})));
    EXPECT_NE(posted[2].find(R"("progress":4.0)"), std::string::npos) << posted[2];
    EXPECT_EQ(posted[3],
              event_script("install_finished", install::payload_json(install::InstallResult{true, "Download failed"})));
}

TEST(BridgeEventSink, PostsAHeldBackDownloadByItselfOnceTheIntervalHasPassed) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> posted;
    BridgeEventSink sink(
        [&](std::string script) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(script));
            changed.notify_all();
            return true;
        },
        100ms);
    for (int i = 0; i < 5; ++i)
        sink.emit_state({install::InstallState::Downloading, std::nullopt, static_cast<double>(i), 10});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return posted.size() == 2; }));
    EXPECT_NE(posted[1].find(R"("progress":4.0)"), std::string::npos) << posted[1];
}

}  // namespace
}  // namespace larkwell::shell
