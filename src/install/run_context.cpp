#include "install/run_context.h"

#include "core/utf8.h"
#include "feed/feed_location.h"
#include "feed/feed_parser.h"
#include "install/cache_folders.h"
#include "install/components.h"
#include "install/extra_app_info.h"
#include "install/install_lock.h"
#include "swap/journal.h"
#include "install/path_safety.h"
#include "system/platform.h"

namespace larkwell::install {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view CACHE_DIR_NAME = "installer-cache";
}  // namespace

Result<AppPaths> AppPaths::for_name(std::string_view name) {
    if (auto ok = check_app_name(name); !ok) return std::unexpected(ok.error());
    const std::string apps = replace_invalid_utf8(sys::get_home_path().string()) + "/Applications/";
    const std::string bundle = std::string(name) + ".app";
    return AppPaths{.user_apps_dir = apps,
                    .installed_app = fs::path(apps + bundle),
                    .old_copy = sys::system_applications_dir() / bundle};
}

Layout Layout::under(const fs::path& data_dir, std::string_view app_id) {
    return Layout{.data_dir = data_dir,
                  .components_dir = data_dir / app_id,
                  .cache_dir = data_dir / CACHE_DIR_NAME,
                  .registry_file = data_dir / REGISTRY_FILE_NAME,
                  .lock_file = data_dir / INSTALL_LOCK_FILE,
                  .extra_info_file = data_dir / EXTRA_INFO_FILE_NAME,
                  .journal_file = data_dir / swap::JOURNAL_FILE_NAME,
                  .app = {}};
}

Result<fs::path> Layout::data_dir_of(std::string_view name) {
    auto data_dir = sys::get_appdata_dir(name);
    if (!data_dir) return fail(ErrorKind::disk, data_dir.error().message);
    return *data_dir;
}

Result<Layout> Layout::for_product(const AppInfo& info) {
    auto data_dir = data_dir_of(info.name);
    if (!data_dir) return std::unexpected(data_dir.error());
    Layout layout = under(*data_dir, info.appId);
    auto app = AppPaths::for_name(info.name);
    if (!app) return std::unexpected(app.error());
    layout.app = std::move(*app);
    return layout;
}

Result<> Layout::create() const {
    for (const fs::path& dir : {data_dir, cache_dir}) {
        auto made = sys::make_dir_exist(dir);
        if (!made) return fail(ErrorKind::disk, made.error().message);
    }
    // Components are moved and deleted in there: never through a link.
    return prepare_own_folder(components_dir, "the components folder");
}

RunContext::RunContext(AppInfo info, Settings settings, std::stop_token stop)
    : info_(std::move(info)), settings_(std::move(settings)), stop_(std::move(stop)) {
    if (online()) config_url_ = feed::config_server_url(settings_, info_.business, info_.product, info_.brand);
}

bool RunContext::online() const { return feed::is_online_feed(info_.feedUrl); }

Result<net::HttpClient> RunContext::client() {
    std::lock_guard lock(mutex_);
    if (!client_) {
        auto made = net::create_http_client(settings_.feed_timeout_secs);
        if (made && !settings_.extra_ca_file.empty()) made = made->also_trusting(settings_.extra_ca_file);
        if (!made) return std::unexpected(made.error());
        client_ = made->with_rate_floor(net::RateFloor{.bytes_per_sec = settings_.min_rate_bytes_per_sec,
                                                       .window_secs = settings_.min_rate_window_secs});
    }
    return *client_;
}

Result<net::HttpClient> RunContext::download_client() {
    auto base = client();
    if (!base) return base;
    return base->with_timeout(settings_.download_timeout_secs);
}

Result<Layout> RunContext::layout() {
    std::lock_guard lock(mutex_);
    if (!layout_) {
        auto made = Layout::for_product(info_);
        if (!made) return made;
        layout_ = std::move(*made);
    }
    return *layout_;
}

Result<feed::Release> RunContext::config_server_release() {
    // Asked for from a component download: its time limits apply.
    auto base = download_client();
    if (!base) return std::unexpected(base.error());
    std::lock_guard lock(config_mutex_);
    if (!config_release_) {
        // Its relative locations resolve against the feed URL, as the
        // feed's own do when the configuration server answers for it.
        auto fetched = feed::parse_yml(*base, config_url_, "", settings_, stop_, info_.feedUrl);
        if (!fetched) return fetched;
        config_release_ = std::move(*fetched);
    }
    return *config_release_;
}

}  // namespace larkwell::install
