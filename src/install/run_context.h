// What one installation run owns: its product identity and settings, the
// folder layout (install/layout.h: every path of the run comes from there), one HTTP client
// (one connection pool; the downloads use it with their own time limits), the
// configuration server's copy of the feed, fetched when first asked for, and
// the run's stop token. Nothing of a run lives in process-wide state.
//
// Errors: layout() fails with "Could not find app data directory" or the
// directory's error; client() with the client's error; the configuration
// server's copy with the feed error of parse_yml.
// Thread: created and destroyed by the run's thread; client(),
// config_server_release() and the accessors may be called from the download
// tasks (guarded by mutexes; the one for the configuration server's copy is
// held across its fetch).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/settings.h"
#include "feed/release.h"
#include "events/events.h"
#include "install/layout.h"
#include "net/http_client.h"

namespace larkwell::install {

class RunContext {
public:
    RunContext(AppInfo info, Settings settings, std::stop_token stop = {});
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    const AppInfo& info() const { return info_; }
    const Settings& settings() const { return settings_; }
    std::stop_token stop() const { return stop_; }

    // Online when the feed location is a URL (it begins with "http").
    bool online() const;
    // The configuration server's feed URL; empty in offline mode.
    const std::string& config_url() const { return config_url_; }

    // The run's client with the feed's time limits, made on first use.
    Result<net::HttpClient> client();
    // The same client with the downloads' time limits.
    Result<net::HttpClient> download_client();

    // The folders of the run, worked out on first use.
    Result<Layout> layout();

    // The configuration server's copy of the feed, fetched on first use with
    // no fallback and kept for the run; a failed fetch is not kept. In a
    // signed build it is used only when its own signature verifies.
    Result<feed::Release> config_server_release();

private:
    AppInfo info_;
    Settings settings_;
    std::stop_token stop_;
    std::string config_url_;

    std::mutex mutex_;  // client_ and layout_
    std::optional<net::HttpClient> client_;
    std::optional<Layout> layout_;
    // Held across the one fetch, so that a second lookup waits for it; the
    // client stays available to the other downloads meanwhile.
    std::mutex config_mutex_;
    std::optional<feed::Release> config_release_;
};

}  // namespace larkwell::install
