// The system's proxy entries as the routes libcurl takes.
#include "system/system_proxy.h"

#include <gtest/gtest.h>

namespace larkwell::sys {
namespace {

TEST(SystemProxyRoute, EntriesOfTheSystemBecomeLibcurlRoutesAndUnusableOnesNone) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"direct://", ""},
        {"http://proxy.corp:3128", "http://proxy.corp:3128"},
        {"http://proxy.corp:3128/", "http://proxy.corp:3128"},
        {"http://al%40ice:p%3Ass@proxy.corp:8080", "http://al%40ice:p%3Ass@proxy.corp:8080"},
        {"socks://s.corp:1080", "socks5h://s.corp:1080"},
        {"socks5://s.corp:1080", "socks5h://s.corp:1080"},
        {"socks4://s.corp:1080", "socks4a://s.corp:1080"},
        {"https://tls.corp:443", "https://tls.corp:443"},
        {"http://[::1]:3128", "http://[::1]:3128"},
        {"ftp://f.corp:21", std::nullopt},
        {"http://proxy.corp", std::nullopt},
        {"http://proxy.corp:99999", std::nullopt},
        {"http://proxy.corp:3128/path", std::nullopt},
        {"PROXY proxy.corp:3128", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [entry, route] : cases) EXPECT_EQ(route_from_proxy_url(entry), route) << entry;
}

TEST(SystemProxyRoute, CredentialsAreEncodedSoTheyCannotMoveTheProxy) {
    EXPECT_EQ(proxy_route("http", "p.corp", 3128, "bob", "a:b@c/d"), "http://bob:a%3Ab%40c%2Fd@p.corp:3128");
    EXPECT_EQ(proxy_route("socks", "s.corp", 1080), "socks5h://s.corp:1080");
    EXPECT_EQ(proxy_route("http", "::1", 8080), "http://[::1]:8080");
    EXPECT_EQ(proxy_route("gopher", "g.corp", 70), "");
    EXPECT_EQ(proxy_route("http", "", 3128), "");
    EXPECT_EQ(proxy_route("http", "p.corp", 0), "");
}

TEST(SystemProxyRoute, SimpleHostNamesAreThoseWithoutDotsThatAreNoAddress) {
    EXPECT_TRUE(is_simple_host_name("intranet"));
    EXPECT_FALSE(is_simple_host_name("intranet.corp"));
    EXPECT_FALSE(is_simple_host_name("10.0.0.1"));
    EXPECT_FALSE(is_simple_host_name("::1"));
    EXPECT_FALSE(is_simple_host_name("2130706433"));
    EXPECT_FALSE(is_simple_host_name(""));
}

}  // namespace
}  // namespace larkwell::sys
