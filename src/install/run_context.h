// What one installation run owns: its product identity and settings, the
// folder layout (every path of the run comes from here), one HTTP client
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
#include "net/http_client.h"

namespace larkwell::install {

// Where the application goes: the user's applications folder (the home
// folder as text, bytes that are not UTF-8 replaced, then "/Applications/";
// "/Applications/" without a home), the bundle the installer unpacks and
// opens there, and the old copy in the system applications folder.
struct AppPaths {
    std::string user_apps_dir;
    std::filesystem::path installed_app;  // user_apps_dir + <name>.app
    std::filesystem::path old_copy;       // <system applications>/<name>.app

    // Error: the name check of install/path_safety.h ("Invalid application
    // name: {}"): the name becomes one file name in both folders.
    static Result<AppPaths> for_name(std::string_view name);
};

// The installer's folders and files for one product: every path a run
// reads or writes comes from here.
struct Layout {
    std::filesystem::path data_dir;         // <app data>/<name>
    std::filesystem::path components_dir;   // data_dir/<appId>
    std::filesystem::path cache_dir;        // data_dir/"installer-cache"
    std::filesystem::path registry_file;    // data_dir/"componments.json"
    std::filesystem::path lock_file;        // data_dir/"installer.lock"
    std::filesystem::path extra_info_file;  // data_dir/"app-extra-info.json"
    std::filesystem::path journal_file;     // data_dir/"installer-journal.json" (swap/journal.h)
    AppPaths app;

    // The folders under `data_dir`; `app` is left empty.
    static Layout under(const std::filesystem::path& data_dir, std::string_view app_id);
    // The layout of the product in the user's application-data folder.
    static Result<Layout> for_product(const AppInfo& info);
    // The product's data folder, <app data>/<name>, alone (all that the extra
    // application information needs). Error: "Could not find app data
    // directory" (ErrorKind::disk).
    static Result<std::filesystem::path> data_dir_of(std::string_view name);
    // Creates the data, components and cache folders (and their parents);
    // a link or a file where the components folder belongs is replaced by a
    // folder (install/cache_folders.h), its target untouched.
    Result<> create() const;
};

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
