// Helpers of the installation tests: the shared sandbox (support/sandbox.h),
// archives made with the real 7-Zip, an event sink that records, and a wait
// on a condition that polls (no fixed sleeps).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feed/feed_parser.h"
#include "events/event_json.h"
#include "events/events.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/sandbox.h"
#include "system/digest.h"
#include "system/platform.h"

namespace larkwell::install::test {

namespace fs = std::filesystem;
using larkwell::testing::EnvVar;
using larkwell::testing::TempDir;

using larkwell::testing::Sandbox;

// Packs `items` (paths whose last component becomes the stored top-level
// name) into `archive` with 7-Zip; type "zip" or "7z".
inline void make_archive(const fs::path& archive, const std::vector<fs::path>& items, const std::string& type) {
    std::vector<std::string> arguments = {"a", "-t" + type, "-bd", "-bso0", "-bsp0", archive.string()};
    for (const auto& item : items) arguments.push_back(item.string());
    fs::create_directories(archive.parent_path());
    auto output = sys::run_process("/usr/bin/7zz", arguments);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_EQ(output->exit_code, std::optional<int>(0)) << output->out << output->err;
}

inline std::string sha512_base64(const fs::path& file) { return *sys::calc_sha512(file, true); }
inline std::string md5_hex(const fs::path& file) { return *sys::calc_md5(file, false); }

// Records every event (thread-safe) in emission order.
class RecordingSink : public events::EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    bool emit(const events::Event& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(events::event_name(event)), events::payload_json(event)});
        return true;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<nlohmann::ordered_json> states() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events())
            if (e.name == events::INSTALL_STATE_CHANGED) out.push_back(e.payload);
        return out;
    }
    std::vector<nlohmann::ordered_json> finished() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events())
            if (e.name == events::INSTALL_FINISHED) out.push_back(e.payload);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Polls `condition` until it holds or `limit` passed; an event-driven wait for
// things without a notification of their own (a log line, a file).
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace larkwell::install::test
