// Helpers of the installation tests: a sandboxed home (HOME and the XDG
// folders inside a temporary folder, the system applications folder and the
// executable path overridden so that the bundled "7z" is found), archives
// made with the real 7-Zip, an event sink that records, and a wait on a
// condition that polls (no fixed sleeps).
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
#include "install/event_json.h"
#include "install/events.h"
#include "support/env.h"
#include "support/paths.h"
#include "system/digest.h"
#include "system/platform.h"

namespace larkwell::install::test {

namespace fs = std::filesystem;
using larkwell::testing::EnvVar;
using larkwell::testing::TempDir;

// Every per-user folder of the installer inside one temporary folder.
class Sandbox {
public:
    Sandbox()
        : home_env_("HOME", (temp_ / "home").string()),
          data_env_("XDG_DATA_HOME", (temp_ / "home/.local/share").string()),
          state_env_("XDG_STATE_HOME", (temp_ / "home/.local/state").string()),
          config_env_("XDG_CONFIG_HOME", (temp_ / "home/.config").string()),
          browser_env_("BROWSER", "true"),
          feed_env_("FEED_URL", std::nullopt),
          proxy_envs_{{"HTTP_PROXY", std::nullopt},
                      {"http_proxy", std::nullopt},
                      {"HTTPS_PROXY", std::nullopt},
                      {"https_proxy", std::nullopt}} {
        fs::create_directories(home());
        fs::create_directories(system_apps());
        sys::set_executable_path_for_testing(larkwell::testing::bundle_macos_dir() / "x");
        sys::set_system_applications_dir_for_testing(system_apps());
    }
    ~Sandbox() {
        sys::set_executable_path_for_testing(std::nullopt);
        sys::set_system_applications_dir_for_testing(std::nullopt);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    fs::path root() const { return temp_.path(); }
    fs::path home() const { return temp_.path() / "home"; }
    fs::path system_apps() const { return temp_.path() / "SystemApplications"; }
    fs::path data_dir(const std::string& name) const { return *sys::get_appdata_dir(name); }
    fs::path work(const std::string& name) const { return temp_.path() / "work" / name; }

private:
    TempDir temp_;
    EnvVar home_env_, data_env_, state_env_, config_env_, browser_env_, feed_env_;
    EnvVar proxy_envs_[4];
};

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
class RecordingSink : public EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    bool emit(const install::Event& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event_name(event)), payload_json(event)});
        return true;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<nlohmann::ordered_json> states() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events())
            if (e.name == INSTALL_STATE_CHANGED) out.push_back(e.payload);
        return out;
    }
    std::vector<nlohmann::ordered_json> finished() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events())
            if (e.name == INSTALL_FINISHED) out.push_back(e.payload);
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
