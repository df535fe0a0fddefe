#include "net/curl_proxy.h"

#include <cstdlib>

#include "core/log.h"
#include "net/curl_handles.h"

namespace larkwell::net::detail {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string mask_proxy_password(std::string_view value) {
    std::size_t start = 0;
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) start = scheme + 3;
    std::size_t end = value.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view authority = value.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(value);
    std::string out(value.substr(0, start + colon + 1));
    out += "****";
    out += value.substr(start + at);
    return out;
}

Result<std::string> parse_proxy_value(std::string_view value) {
    if (auto ok = ensure_curl_global(); !ok) return std::unexpected(ok.error());
    std::string url = value.find("://") == std::string_view::npos ? "http://" + std::string(value) : std::string(value);
    UrlHandle handle(curl_url());
    if (!handle) return fail("Invalid proxy URL: out of memory");
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return fail(std::string("Invalid proxy URL: ") + curl_url_strerror(rc));
    char* host = nullptr;
    rc = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
    CurlString host_owner(host);
    if (rc != CURLUE_OK || !host || !*host) return fail("Invalid proxy URL: No host part in the URL");
    return url;
}

std::optional<std::string> read_env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

Result<std::optional<ProxyChoice>> choose_proxy() {
    auto pick = [](const char* upper, const char* lower) {
        auto v = read_env_utf8(upper);
        return v ? v : read_env_utf8(lower);
    };
    std::optional<std::string> value;
    std::string scheme;
    if (auto http = pick("HTTP_PROXY", "http_proxy")) {
        value = std::move(http);
        scheme = "http";
    } else if (auto https = pick("HTTPS_PROXY", "https_proxy")) {
        value = std::move(https);
        scheme = "https";
    } else {
        return std::optional<ProxyChoice>();
    }
    log::info(log::MAIN, "use {} proxy: {}", scheme, mask_proxy_password(*value));
    auto url = parse_proxy_value(*value);
    if (!url) return std::unexpected(url.error());
    return std::optional<ProxyChoice>(ProxyChoice{scheme, std::move(*url)});
}

}  // namespace larkwell::net::detail
