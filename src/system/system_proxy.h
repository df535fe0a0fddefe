// The operating system's proxy settings, asked for one request URL: the
// platform layer's answer when no proxy variable chose a proxy.
//
// macOS: CFNetwork's system settings (System Settings -> Network -> Proxies):
// the manual HTTP, HTTPS and SOCKS entries, the exceptions list, "exclude
// simple host names", and an auto-configuration script given by URL or inline.
// Linux: libproxy, which reads a GNOME desktop's org.gnome.system.proxy
// settings (manual, auto with an autoconfig URL, ignore-hosts) and runs the
// script in process.
//
// The answer is the list of routes to try in order: proxy URLs as libcurl
// takes them ("http://[user:password@]host:port", "socks5h://host:port",
// "socks4a://host:port") and DIRECT_ROUTE (the empty text) for a direct
// connection. An empty list means direct. Trouble never fails the call: it
// is described in `warnings` (for the caller to log) and the answer falls back
// to direct.
//
// An auto-configuration script named by URL is fetched through `fetch_script`,
// which the caller bounds in size and time; a failed fetch is a warning and
// the answer is direct.
//
// Thread: any thread; the call blocks while the settings are read and a
// script runs (a script may loop: the caller bounds the time it waits).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace larkwell::sys {

inline constexpr std::string_view DIRECT_ROUTE = "";

// Fetches an auto-configuration script by URL (http, https or file).
using ProxyScriptFetch = std::function<Result<std::string>(const std::string& script_url)>;

struct SystemProxyAnswer {
    std::vector<std::string> routes;    // in order; DIRECT_ROUTE for a direct connection
    std::vector<std::string> warnings;  // why the answer fell back to direct, for the log
    // Whether the system has proxy settings in effect at all; without them
    // the answer is direct and there is nothing to tell.
    bool configured = false;
};

// The system's routes for `url` (an absolute http or https URL).
SystemProxyAnswer system_proxies_for_url(const std::string& url, const ProxyScriptFetch& fetch_script);

// --- pieces shared by the platform forms (pure) ----------------------------

// A route for one proxy entry of the system: `kind` is "http" (also for
// HTTPS-CONNECT proxies), "https" (a proxy spoken to over TLS) or "socks",
// "socks4", "socks5"; SOCKS proxies resolve host names themselves (socks5h,
// socks4a). User and password are percent-encoded into the URL. Empty when
// the kind is unknown or the host or port is missing.
std::string proxy_route(std::string_view kind, std::string_view host, unsigned port, std::string_view user = {},
                        std::string_view password = {});

// A libproxy answer ("direct://", "http://h:p", "socks://h:p", "socks5://...")
// as a route; nullopt when it is of no usable kind.
std::optional<std::string> route_from_proxy_url(std::string_view proxy_url);

// True for a host name without dots that is not an IP literal ("intranet").
bool is_simple_host_name(std::string_view host);

}  // namespace larkwell::sys
