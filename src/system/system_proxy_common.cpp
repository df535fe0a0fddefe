// The pieces of the system proxy answer that both platform forms share:
// turning a proxy entry into the URL libcurl takes.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/ascii.h"
#include "system/system_proxy.h"

namespace larkwell::sys {
namespace {

// Userinfo characters kept as they are (RFC 3986 unreserved); everything
// else is percent-encoded so that ':' '@' '/' in a password cannot change
// where the URL points.
std::string encode_userinfo(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // Bytes are tested as unsigned so that each UTF-8 byte above 0x7F is percent-encoded on
        // its own, in upper-case hex: "é" (C3 A9) becomes "%C3%A9" and "p@ss" becomes "p%40ss".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// "host" or "[v6]" for a URL's authority.
std::string authority_host(std::string_view host) {
    // A bare IPv6 literal such as "::1" becomes "[::1]"; an already bracketed host and a name or
    // IPv4 address without a colon pass unchanged.
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
    return std::string(host);
}

}  // namespace

std::string proxy_route(std::string_view kind, std::string_view host, unsigned port, std::string_view user,
                        std::string_view password) {
    // An empty string means the entry is unusable; callers test for it instead of an error.
    if (host.empty() || port == 0 || port > 65535) return {};
    std::string scheme;
    // The kind is matched case-insensitively; every SOCKS 5 spelling maps to socks5h and every
    // SOCKS 4 spelling to socks4a, so libcurl leaves name resolution to the proxy.
    const std::string k = to_ascii_lower(kind);
    if (k == "http" || k == "https")
        scheme = k;
    else if (k == "socks" || k == "socks5" || k == "socks5h")
        scheme = "socks5h";
    else if (k == "socks4" || k == "socks4a")
        scheme = "socks4a";
    else
        return {};
    std::string userinfo;
    // A password without a user name is dropped, since userinfo is only written when there is a
    // user.
    if (!user.empty()) {
        userinfo = encode_userinfo(user);
        if (!password.empty()) userinfo += ":" + encode_userinfo(password);
        userinfo += "@";
    }
    return fmt::format("{}://{}{}:{}", scheme, userinfo, authority_host(host), port);
}

std::optional<std::string> route_from_proxy_url(std::string_view proxy_url) {
    const auto sep = proxy_url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = to_ascii_lower(proxy_url.substr(0, sep));
    std::string_view rest = proxy_url.substr(sep + 3);
    // A "direct" entry is accepted whatever follows its "://".
    if (scheme == "direct") return std::string(DIRECT_ROUTE);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    // userinfo@host:port, the userinfo already percent-encoded by the library.
    std::string_view userinfo;
    // The last '@' splits userinfo from host; the userinfo is kept as given, not encoded again,
    // and is put back only after proxy_route has checked the rest.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
    const auto colon = rest.rfind(':');
    // A colon inside the brackets is not a port separator, so "[::1]" with no port is refused
    // here.
    if (colon == std::string_view::npos || (rest.starts_with('[') && colon < rest.find(']'))) return std::nullopt;
    unsigned port = 0;
    const auto port_text = rest.substr(colon + 1);
    // from_chars refuses an empty, signed or out-of-range port; proxy_route then refuses 0 and
    // values above 65535.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) return std::nullopt;
    std::string host(rest.substr(0, colon));
    // The brackets are removed because authority_host adds them back.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    std::string route = proxy_route(scheme, host, port);
    if (route.empty()) return std::nullopt;
    if (!userinfo.empty()) route.insert(route.find("://") + 3, std::string(userinfo) + "@");
    return route;
}

bool is_simple_host_name(std::string_view host) {
    if (host.empty() || host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos)
        return false;
    // "intranet" is simple; "a.b", "::1" and an all-digit name such as "1234" are not.
    return !std::all_of(host.begin(), host.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace larkwell::sys
