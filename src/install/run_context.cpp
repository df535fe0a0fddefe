/*
 * Holds one run's identity, settings and stop token, and makes its shared helpers on demand. The
 * HTTP client, the layout and the configuration server's release are each built on first call and
 * kept. A failed build is returned but not kept, so a later call tries again. The client and
 * layout share one mutex; the release has its own, held across the fetch.
 */
#include "install/run_context.h"

#include "feed/feed_location.h"
#include "feed/feed_parser.h"

namespace larkwell::install {

RunContext::RunContext(AppInfo info, Settings settings, std::stop_token stop)
    : info_(std::move(info)), settings_(std::move(settings)), stop_(std::move(stop)) {
    // Only an online feed has a configuration server; offline, config_url_ stays empty.
    if (online()) config_url_ = feed::config_server_url(settings_, info_.business, info_.product, info_.brand);
}

bool RunContext::online() const { return feed::is_online_feed(info_.feedUrl); }

Result<net::HttpClient> RunContext::client() {
    std::lock_guard lock(mutex_);
    if (!client_) {
        auto made = net::create_http_client(settings_.feed_timeout_secs);
        // The extra certificate file is added only when one is set, before the rate floor; a
        // failure in either step returns without storing a client.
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
    // client() has already released the mutex, so the timeout is applied to the returned client
    // outside the lock.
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
        // Not stored on failure: the next caller fetches again.
        if (!fetched) return fetched;
        config_release_ = std::move(*fetched);
    }
    return *config_release_;
}

}  // namespace larkwell::install
