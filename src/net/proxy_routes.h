// How a request finds its proxy when no proxy variable is set: the system's
// proxy settings (system/system_proxy.h), asked once per scheme, host and port
// for the life of the process.
//
// A proxy variable is any of HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy,
// ALL_PROXY and all_proxy set to a non-empty value; with one set, the system
// is not consulted (the variables work exactly as before).
//
// system_routes_for() gives the routes to try, in order: proxy URLs for
// libcurl, and the empty text for a direct connection; never an empty list.
// The system is asked for the URL's origin only, so one answer holds for the
// whole scheme, host and port. The lookup runs on a worker thread and is
// given LOOKUP_LIMIT: a lookup that has not answered by then is left to
// finish on its own, the host goes direct, and later hosts go direct at once
// while it still runs. Logged once per distinct answer (target larkwell):
//   info "use system proxy: {routes} for {host}"   routes ", "-separated in
//        order, passwords shown as "****", a direct route as DIRECT
//   info "the system proxy settings say direct for {host}" (only when the
//        system has proxy settings in effect: without any, nothing is logged)
//   warn "system proxy settings not used for {host}: {why}; going direct"
//
// fetch_proxy_script() fetches an auto-configuration script for the system's
// resolver: http and https straight from the server (never through a proxy),
// or a local file; at most SCRIPT_MAX_BYTES within SCRIPT_LIMIT, status
// 200-299, otherwise an error that names the cause. One fetch per script URL
// for the life of the process (its outcome is kept).
//
// Thread: any; the caches are guarded. Waiters for the same key share one
// lookup.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "system/system_proxy.h"

namespace larkwell::net {
class Url;
}

namespace larkwell::net::detail {

inline constexpr std::chrono::seconds LOOKUP_LIMIT{10};
inline constexpr std::chrono::seconds SCRIPT_LIMIT{5};
inline constexpr std::size_t SCRIPT_MAX_BYTES = 1024 * 1024;

bool proxy_variable_set();

std::vector<std::string> system_routes_for(const Url& url);

Result<std::string> fetch_proxy_script(const std::string& script_url);

// Logged when a request could not reach the proxy of `route` and takes the
// next one: info "system proxy {route} for {host} cannot be reached ({why}); trying {next}".
void log_route_unreachable(const Url& url, const std::string& route, const std::string& why, const std::string& next);

// Tests: replaces the system's resolver (an empty function restores it) and
// the lookup's time limit, and forgets every cached answer and script.
using SystemProxyLookup = std::function<sys::SystemProxyAnswer(const std::string& url, const sys::ProxyScriptFetch&)>;
void set_system_proxy_lookup_for_testing(SystemProxyLookup lookup,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(LOOKUP_LIMIT));

}  // namespace larkwell::net::detail
