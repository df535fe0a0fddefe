// The system's proxy settings as requests use them: the routes tried in
// order, the variables that keep the system out, the per-origin cache, the
// time limit of a lookup, and the bounded fetch of an auto-config script.
// The system's resolver is replaced by a fixed answer here; the Linux
// resolver itself runs in the installer's end-to-end tests.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "net/http_client.h"
#include "net/proxy_routes.h"
#include "support/env.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace larkwell::net {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace larkwell::testing;

// The system's resolver replaced by `answer` for the test's lifetime;
// counts the lookups and remembers the URLs asked.
class FakeSystem {
public:
    // Installs a lookup that records the URL and waits `delay`. It then returns the fixed answer
    // and ignores the script fetcher it is given. `limit` is handed on as the time a lookup may
    // take, and defaults to detail::LOOKUP_LIMIT.
    explicit FakeSystem(sys::SystemProxyAnswer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                        std::chrono::milliseconds limit = std::chrono::milliseconds(detail::LOOKUP_LIMIT))
        : answer_(std::move(answer)), delay_(delay) {
        detail::set_system_proxy_lookup_for_testing(
            [this](const std::string& url, const sys::ProxyScriptFetch&) {
                {
                    std::lock_guard lock(mutex_);
                    // The URL is recorded before the wait, so a lookup that runs past its limit
                    // already counts in asked() and the destructor waits for it.
                    asked_.push_back(url);
                }
                std::this_thread::sleep_for(delay_);
                // This is counted only after the wait. The destructor compares it with the number
                // of URLs asked to know that no lookup is still inside the lambda.
                ++finished_;
                return answer_;
            },
            limit);
    }
    // The lambda captures `this`, so the members must outlive every lookup. This loop polls in 10
    // ms steps until each recorded lookup has returned. Only then is the hook replaced by an empty
    // function.
    ~FakeSystem() {
        // A lookup left running past its limit finishes before the fake goes.
        while (finished_.load() < asked().size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        detail::set_system_proxy_lookup_for_testing({});
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    sys::SystemProxyAnswer answer_;
    std::chrono::milliseconds delay_;
    // `mutable` lets the const asked() lock it, because lookups may append from another thread.
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    // This is atomic because lookup threads increment it without the mutex while the destructor
    // reads it.
    std::atomic<std::size_t> finished_{0};
};

// A creation error becomes an exception carrying its message, so the test fails instead of using
// an empty client.
HttpClient installer_client() {
    auto c = create_http_client();
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
}

HttpClient plain_client() {
    auto c = HttpClient::plain();
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
}

// Keeps only the warn-level messages, in the order they were captured.
std::vector<std::string> warnings(const log::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == log::Level::warn) out.push_back(r.message);
    return out;
}

// The first two routes point at port 1, where nothing listens. The third is the proxy that wants
// credentials, and the empty route means direct. Both requests must end at the third. The list is
// logged once, with the password shown as **** and the empty route as DIRECT. The unreachable http
// route is reported twice, once per request, while the lookup itself runs once for the origin. No
// message may contain the password.
TEST(SystemProxy, RoutesAreTriedInOrderPastProxiesThatCannotBeReachedAndLoggedOnceMasked) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/feed", "feed");
    server.serve_bytes("/app.zip", "app");
    HttpProxy proxy({.user = "alice", .password = "s3cret"});
    const std::string closed = "http://127.0.0.1:1";
    const std::string with_password = "http://alice:s3cret@" + proxy.host_port();
    FakeSystem system({.routes = {closed, "socks5h://127.0.0.1:1", with_password, ""}, .warnings = {}});
    log::LogCapture logs;

    auto c = installer_client();
    ASSERT_EQ(c.get(server.url("/feed"))->body, "feed");
    ASSERT_EQ(c.get(server.url("/app.zip"))->body, "app");

    EXPECT_TRUE(server.requests_for("/feed").at(0).via_proxy);
    EXPECT_TRUE(server.requests_for("/app.zip").at(0).via_proxy);
    EXPECT_TRUE(proxy.requests().at(0).authorized);
    // Two paths on one server share an origin, which is its base URL plus "/", so the second
    // request reuses the cached routes.
    EXPECT_EQ(system.asked(), std::vector<std::string>{server.base_url() + "/"}) << "one lookup per origin";
    const std::string shown = "use system proxy: " + closed + ", socks5h://127.0.0.1:1, http://alice:****@" +
                              proxy.host_port() + ", DIRECT for 127.0.0.1";
    EXPECT_THAT(logs.messages(log::MAIN), Contains(shown).Times(1));
    EXPECT_THAT(logs.messages(log::MAIN),
                Contains(HasSubstr("system proxy " + closed + " for 127.0.0.1 cannot be reached")).Times(2));
    for (const auto& message : logs.messages()) EXPECT_THAT(message, Not(HasSubstr("s3cret")));
}

// The plain client consults the system too, for a GET and for a form POST. Each one passes the
// dead first route and arrives through the proxy.
TEST(SystemProxy, TheBugReportClientAsksTheSystemForItsGetAndItsPost) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/config", "{}");
    server.route("/upload", [](const Request&) { return Reply::text(201, "ok"); });
    HttpProxy proxy;
    FakeSystem system({.routes = {"http://127.0.0.1:1", proxy.url()}, .warnings = {}});

    auto c = plain_client();
    ASSERT_EQ(c.get(server.url("/config"))->status, 200);
    // A form field without a filename exercises the POST path with an ordinary value.
    auto posted = c.post_form(server.url("/upload"), {{.name = "a", .value = "b", .filename = std::nullopt}});
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->status, 201);
    EXPECT_TRUE(server.requests_for("/config").at(0).via_proxy);
    EXPECT_TRUE(server.requests_for("/upload").at(0).via_proxy);
}

TEST(SystemProxy, AnyProxyVariableKeepsTheSystemOutAndWorksAsBefore) {
    HttpServer server;
    server.serve_bytes("/a", "a");
    HttpProxy variable_proxy;
    // Each of the six names, in upper and lower case, is tried alone. The system's only route is
    // unreachable, so a request that succeeds through the variable's proxy shows the system was
    // never used.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        SCOPED_TRACE(name);
        // These objects are declared inside the loop, so they are destroyed at the end of each
        // pass before the next name is set.
        NetworkEnv clean;
        EnvVar v(name, variable_proxy.url());
        FakeSystem system({.routes = {"http://127.0.0.1:1"}, .warnings = {}});
        log::LogCapture logs;

        EXPECT_TRUE(installer_client().get(server.url("/a")));
        EXPECT_TRUE(plain_client().get(server.url("/a")));
        EXPECT_TRUE(system.asked().empty()) << "the system was asked although " << name << " is set";
        EXPECT_THAT(logs.messages(log::MAIN), Not(Contains(HasSubstr("system proxy"))));
    }
}

TEST(SystemProxy, ADirectAnswerGoesDirectAndSaysSoOncePerHostWhenTheSystemHasProxySettings) {
    // The empty route sends both clients direct either way. The note is logged only when the
    // system reports settings in effect, and only once for the host even though two clients ask.
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "settings in effect" : "no proxy settings at all");
        NetworkEnv clean;
        HttpServer server;
        server.serve_bytes("/a", "a");
        FakeSystem system({.routes = {""}, .warnings = {}, .configured = configured});
        log::LogCapture logs;

        ASSERT_TRUE(installer_client().get(server.url("/a")));
        ASSERT_TRUE(plain_client().get(server.url("/a")));
        EXPECT_FALSE(server.requests_for("/a").at(0).via_proxy);
        EXPECT_THAT(logs.messages(log::MAIN),
                    Contains("the system proxy settings say direct for 127.0.0.1").Times(configured ? 1 : 0));
    }
}

TEST(SystemProxy, TroubleInTheAnswerIsWarnedAndGoesDirect) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/a", "a");
    // No routes and a warning: the request goes direct. The warning is the only warn-level record,
    // wrapped with the host and "going direct".
    FakeSystem system({.routes = {}, .warnings = {"the proxy auto-config script x cannot be used: 404"}});
    log::LogCapture logs;

    ASSERT_TRUE(installer_client().get(server.url("/a")));
    EXPECT_FALSE(server.requests_for("/a").at(0).via_proxy);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"system proxy settings not used for 127.0.0.1: the proxy "
                                                       "auto-config script x cannot be used: 404; going direct"});
}

TEST(SystemProxy, ALookupPastItsLimitGoesDirectAndLaterHostsDoNotWaitForIt) {
    NetworkEnv clean;
    HttpServer first;
    HttpServer second;
    first.serve_bytes("/a", "a");
    second.serve_bytes("/b", "b");
    HttpProxy proxy;
    // Each lookup takes 3 s, but its limit is 300 ms. The first host waits out the 300 ms and goes
    // direct.
    FakeSystem system({.routes = {proxy.url()}, .warnings = {}}, std::chrono::seconds(3),
                      std::chrono::milliseconds(300));
    log::LogCapture logs;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(installer_client().get(first.url("/a")));
    // The second host has a different origin, yet it is never looked up while the first lookup
    // still runs. It goes direct at once, which keeps the total under 2 s and the asked list at
    // one URL.
    ASSERT_TRUE(installer_client().get(second.url("/b")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(first.requests_for("/a").at(0).via_proxy);
    EXPECT_FALSE(second.requests_for("/b").at(0).via_proxy);
    // No request reaches the proxy, because the lookup that would have named it answers only after
    // both requests are done.
    EXPECT_EQ(proxy.request_count(), 0u);
    EXPECT_EQ(system.asked().size(), 1u);
    EXPECT_THAT(warnings(logs), Contains(HasSubstr("no answer within 300 ms; going direct")));
    EXPECT_THAT(warnings(logs), Contains(HasSubstr("an earlier lookup has not answered yet; going direct")));
}

// --- the auto-config script's fetch ------------------------------------------

TEST(ProxyScriptFetch, TakesAScriptWithinItsBoundsAndRefusesEveryOtherNamingTheCause) {
    NetworkEnv clean;
    // The fetch never goes through a proxy, whatever the variables say.
    EnvVar closed("HTTP_PROXY", "http://127.0.0.1:1");
    // Passes an empty hook, as the destructor of FakeSystem does, so no fake answer is installed
    // for these fetches.
    detail::set_system_proxy_lookup_for_testing({});
    HttpServer server;
    const std::string script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
    server.serve_bytes("/ok.pac", script);
    // The script is one byte over detail::SCRIPT_MAX_BYTES. The expected cause below names
    // 1048576, so that is the value this test expects for the bound.
    server.serve_bytes("/big.pac", std::string(detail::SCRIPT_MAX_BYTES + 1, ' '));
    server.route("/missing.pac", [](const Request&) { return Reply::text(404, "no"); });
    server.route("/hanging.pac", [](const Request&) {
        Reply r = Reply::text(200, "function FindProxyForURL() {}");
        // The reply is delivered as hanging, so this fetch can only end through the script's own
        // time limit.
        r.delivery = Delivery::hanging();
        return r;
    });
    TempDir temp;
    write_file(temp / "local.pac", script);
    ASSERT_EQ(::mkfifo((temp / "fifo.pac").c_str(), 0600), 0);

    auto ok = detail::fetch_proxy_script(server.url("/ok.pac"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, script);
    auto local = detail::fetch_proxy_script("file://" + (temp / "local.pac").string());
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(*local, script);

    struct Case {
        std::string url;
        std::string cause;
    };
    // A directory is refused with the same cause as the pipe, and a scheme other than http, https
    // or file is refused by name.
    for (const Case& c : {Case{server.url("/big.pac"), "larger than 1048576 bytes"},
                          Case{server.url("/missing.pac"), "the server answered 404"},
                          Case{server.url("/hanging.pac"), "Timeout was reached"},
                          Case{"http://127.0.0.1:1/none.pac", "Couldn't connect"},
                          Case{"file://" + (temp / "fifo.pac").string(), "not a readable file"},
                          Case{"file://" + temp.path().string(), "not a readable file"},
                          Case{"ftp://127.0.0.1/x.pac", "is not http, https or file"}}) {
        const auto start = std::chrono::steady_clock::now();
        auto fetched = detail::fetch_proxy_script(c.url);
        ASSERT_FALSE(fetched) << c.url;
        EXPECT_THAT(fetched.error().message, HasSubstr(c.cause)) << c.url;
        // Each refusal, the hanging one included, must come back within detail::SCRIPT_LIMIT plus
        // 2 s of slack.
        EXPECT_LT(std::chrono::steady_clock::now() - start, detail::SCRIPT_LIMIT + std::chrono::seconds(2)) << c.url;
    }
    EXPECT_EQ(server.requests_for("/ok.pac").size(), 1u);
    // The script was fetched without a proxy, even though HTTP_PROXY points at a closed port.
    EXPECT_FALSE(server.requests_for("/ok.pac").at(0).via_proxy);
    // The fetch succeeds again with no new request to the server, so the first result was reused.
    EXPECT_TRUE(detail::fetch_proxy_script(server.url("/ok.pac")));
    EXPECT_EQ(server.requests_for("/ok.pac").size(), 1u) << "fetched once per run";
}

}  // namespace
}  // namespace larkwell::net
