/*
 * Exercises the installer's HTTP client against in-process HTTP and HTTPS servers, test proxies
 * and one raw socket server. The areas covered are proxy choice from environment variables, time
 * and rate limits, body framing, range answers, redirects, streaming callbacks, and the bytes sent
 * on the wire. Each test constructs a NetworkEnv first, then sets the variables it needs through
 * scoped EnvVar objects. The client() helper yields a client that also trusts the test CA.
 * stream_get reports an optional response and an optional error separately, so a test can tell a
 * failure after the headers arrived from one before them.
 */
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/env.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/socket_io.h"

namespace larkwell::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace larkwell::testing;

// Cycles a to z, so every offset has known content. pattern(30) ends "...zabcd", and a truncated
// or shifted body can never equal the expected substring.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// The installer's client, also trusting the test CA (the HTTPS test servers'
// authority).
HttpClient client(std::optional<std::uint64_t> limit = std::nullopt) {
    // The first failure wins: also_trusting runs only on a client that was created, and any error
    // is thrown as std::runtime_error, so a test stops instead of using an empty result.
    auto c = create_http_client(limit);
    if (c) c = c->also_trusting(test_ca_file());
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
}

// --- proxy choice -----------------------------------------------------------

TEST(HttpClientProxy, HttpProxyWinsAndServesOnlyHttpUrlsWhenBothAreSet) {
    NetworkEnv clean;
    HttpServer plain;
    HttpServer secure({.tls = TlsCert::good});
    plain.serve_bytes("/a", "plain");
    secure.serve_bytes("/b", "secure");
    HttpProxy http_proxy;
    HttpProxy https_proxy;
    // Both variables are set at once to see which one applies to which scheme.
    EnvVar a("HTTP_PROXY", http_proxy.url());
    EnvVar b("HTTPS_PROXY", https_proxy.url());
    log::LogCapture logs;

    auto c = client();
    ASSERT_EQ(c.get(plain.url("/a"))->body, "plain");
    ASSERT_EQ(c.get(secure.url("/b"))->body, "secure");

    EXPECT_TRUE(plain.requests_for("/a").at(0).via_proxy);
    // With HTTP_PROXY present, the https URL goes direct rather than through HTTPS_PROXY.
    EXPECT_FALSE(secure.requests_for("/b").at(0).via_proxy);
    EXPECT_EQ(http_proxy.request_count(), 1u);
    EXPECT_EQ(https_proxy.request_count(), 0u);
    EXPECT_TRUE(logs.contains("use http proxy: " + http_proxy.url()));
    // Only the proxy in use is logged on the main channel; no "use https proxy" line appears at
    // all.
    EXPECT_THAT(logs.messages(log::MAIN), Not(::testing::Contains(HasSubstr("use https proxy"))));
}

TEST(HttpClientProxy, LowerCaseHttpsProxyServesOnlyHttpsUrls) {
    NetworkEnv clean;
    HttpServer plain;
    HttpServer secure({.tls = TlsCert::good});
    plain.serve_bytes("/a", "plain");
    secure.serve_bytes("/b", "secure");
    HttpProxy proxy;
    EnvVar v("https_proxy", proxy.url());
    log::LogCapture logs;

    auto c = client();
    ASSERT_EQ(c.get(secure.url("/b"))->body, "secure");
    ASSERT_EQ(c.get(plain.url("/a"))->body, "plain");

    EXPECT_TRUE(secure.requests_for("/b").at(0).via_proxy);
    // Lower-case https_proxy applies to https URLs only, so the plain request goes direct.
    EXPECT_FALSE(plain.requests_for("/a").at(0).via_proxy);
    ASSERT_EQ(proxy.request_count(), 1u);
    // An https URL through a proxy is tunnelled, so the proxy sees only the CONNECT and never the
    // GET inside it.
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_TRUE(logs.contains("use https proxy: " + proxy.url()));
}

TEST(HttpClientProxy, AValueWithoutSchemeIsAnHttpProxyAndNoProxyExemptsNoHostFromIt) {
    struct Case {
        const char* name;
        bool with_scheme;
        std::optional<std::string> no_proxy;
    };
    // The first case gives host:port with no scheme, which must still be used as an http proxy.
    // The second lists the server's host in NO_PROXY, which must not bypass the proxy.
    for (const Case& c : {Case{"value without scheme", false, std::nullopt},
                          Case{"NO_PROXY naming the host", true, "127.0.0.1,localhost"}}) {
        SCOPED_TRACE(c.name);
        NetworkEnv clean;
        HttpServer server;
        server.serve_bytes("/a", "x");
        HttpProxy proxy;
        EnvVar v("HTTP_PROXY", c.with_scheme ? proxy.url() : proxy.host_port());
        EnvVar no("NO_PROXY", c.no_proxy);

        ASSERT_TRUE(client().get(server.url("/a")));
        EXPECT_TRUE(server.requests_for("/a").at(0).via_proxy);
    }
}

TEST(HttpClientProxy, UnreadableValuesFailTheClientAfterBeingLogged) {
    // An empty value, a scheme with no host, and a non-numeric port each make create_http_client
    // fail with a message naming the proxy.
    for (const char* value : {"", "http://", "http://host:notaport"}) {
        SCOPED_TRACE(value);
        NetworkEnv clean;
        EnvVar v("HTTP_PROXY", value);
        log::LogCapture logs;
        auto c = create_http_client();
        ASSERT_FALSE(c);
        EXPECT_THAT(c.error().message, HasSubstr("proxy"));
        // The value is logged before it is parsed, so even a rejected value, the empty one
        // included, appears verbatim.
        EXPECT_TRUE(logs.contains(std::string("use http proxy: ") + value));
    }
}

TEST(HttpClientProxy, CredentialsAuthenticateAndThePasswordIsMaskedInTheLog) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/a", "x");
    HttpProxy proxy({.user = "alice", .password = "s3cret"});
    EnvVar v("HTTP_PROXY", proxy.url_with_credentials());
    log::LogCapture logs;

    auto response = client().get(server.url("/a"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(proxy.requests().at(0).authorized);
    // The user name stays and the password becomes four asterisks.
    EXPECT_TRUE(logs.contains("use http proxy: http://alice:****@" + proxy.host_port()));
    // The password appears in no captured message at any level.
    for (const auto& m : logs.messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));
}

TEST(HttpClientProxy, WithoutCredentialsTheProxyRefusesWith407) {
    NetworkEnv clean;
    HttpServer server;
    HttpProxy proxy({.user = "alice", .password = "s3cret"});
    EnvVar v("HTTP_PROXY", proxy.url());
    auto response = client().get(server.url("/a"));
    ASSERT_TRUE(response);
    // A 407 comes back as an ordinary response, not as an error. The server count of 0 shows the
    // proxy never forwarded the request.
    EXPECT_EQ(response->status, 407);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientProxy, RedirectToTheOtherSchemeLeavesTheProxy) {
    NetworkEnv clean;
    HttpServer plain;
    HttpServer secure({.tls = TlsCert::good});
    secure.serve_bytes("/b", "secure");
    plain.route("/a", [&](const Request&) { return Reply::redirect(302, secure.url("/b")); });
    HttpProxy proxy;
    EnvVar v("HTTP_PROXY", proxy.url());

    auto response = client().get(plain.url("/a"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "secure");
    // The first hop is http and goes through HTTP_PROXY. The https target goes direct, so the
    // proxy counts exactly one request.
    EXPECT_TRUE(plain.requests_for("/a").at(0).via_proxy);
    EXPECT_FALSE(secure.requests_for("/b").at(0).via_proxy);
    EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClientProxy, MaskingKeepsEverythingButThePassword) {
    struct Case {
        const char* value;
        const char* masked;
    };
    // A value without a scheme is masked too. A user without a password is left alone. An "@" in
    // the path after the host is not taken as credentials. In u:p:q, everything from the first
    // colon to "@" counts as the password.
    for (auto c : std::vector<Case>{{"http://u:p@h:1", "http://u:****@h:1"},
                                    {"u:p@h:1", "u:****@h:1"},
                                    {"http://u@h:1", "http://u@h:1"},
                                    {"http://h:1/x@y", "http://h:1/x@y"},
                                    {"socks5://u:p:q@h", "socks5://u:****@h"}}) {
        NetworkEnv clean;
        EnvVar v("HTTP_PROXY", c.value);
        log::LogCapture logs;
        (void)create_http_client();
        EXPECT_TRUE(logs.contains(std::string("use http proxy: ") + c.masked)) << c.value;
    }
}

// --- time limits ------------------------------------------------------------

TEST(HttpClientLimits, ABodyThatStallsLongerThanTheLimitFails) {
    NetworkEnv clean;
    HttpServer server;
    // 100000 bytes are declared, but the server stops sending after 1000 and keeps the connection
    // open.
    server.serve_bytes("/stall", pattern(100000), FileOptions::with(Delivery::stalled_after(1000)));
    std::size_t received = 0;
    auto outcome = client(1).stream_get(
        server.url("/stall"), {}, [](const Response&) { return true; },
        [&](std::string_view chunk) -> Result<> {
            received += chunk.size();
            return {};
        });
    // The headers arrived, so a 200 response is present alongside the error.
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 200);
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error->message, HasSubstr("Timeout"));
    // Exactly the 1000 bytes sent before the stall reached the chunk callback.
    EXPECT_EQ(received, 1000u);
}

TEST(HttpClientLimits, ASlowButSteadyBodyLongerThanTheLimitSucceeds) {
    NetworkEnv clean;
    HttpServer server;
    const std::string body = pattern(6000);
    // Sends 1000 bytes every 400 ms, so the 6000-byte body takes about 2 s in total. With a limit
    // of 1 that still succeeds: the limit bounds silence, not the whole transfer.
    server.serve_bytes("/slow", body, FileOptions::with(Delivery::paced(1000, std::chrono::milliseconds(400))));
    auto response = client(1).get(server.url("/slow"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, body);
}

// A drip inside the read limit never meets it; the rate floor ends it within
// two windows, while a slow real line (tens of KiB/s) stays far above it.
TEST(HttpClientLimits, ABodyBelowTheRateFloorForAWindowFailsWhileASlowRealLineCompletes) {
    NetworkEnv clean;
    HttpServer server;
    const RateFloor floor{.bytes_per_sec = 1024, .window_secs = 2};
    // 100 bytes per 200 ms is about 500 bytes/s, under half of the 1024 floor, yet data never
    // stops long enough for the 30 s limit.
    server.serve_bytes("/drip", pattern(100000),
                       FileOptions::with(Delivery::paced(100, std::chrono::milliseconds(200))));
    const std::string body = pattern(120 * 1024);
    // 4096 bytes per 100 ms is about 40 KiB/s, so 120 KiB (30 chunks) takes about 3 s.
    server.serve_bytes("/slow", body, FileOptions::with(Delivery::paced(4096, std::chrono::milliseconds(100))));

    const auto started = std::chrono::steady_clock::now();
    std::size_t received = 0;
    auto drip = client(30).with_rate_floor(floor).stream_get(
        server.url("/drip"), {}, [](const Response&) { return true; },
        [&](std::string_view chunk) -> Result<> {
            received += chunk.size();
            return {};
        });
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(drip.response);
    ASSERT_TRUE(drip.error);
    EXPECT_EQ(drip.error->kind, ErrorKind::network);
    EXPECT_THAT(drip.error->message, HasSubstr("Timeout was reached: "));
    // The message names the window, the phase and the floor, after the "Timeout was reached: "
    // prefix.
    EXPECT_THAT(drip.error->message, HasSubstr("in 2 seconds while reading the body, below the floor of 1024 bytes/s"));
    EXPECT_GT(received, 0u);
    // Two 2 s windows come to 4 s; 6 s leaves margin while proving the 30 s limit was not what
    // ended the transfer.
    EXPECT_LT(took, std::chrono::seconds(6));

    // About 40 KiB/s for three seconds: above the floor in every window.
    auto slow = client(30).with_rate_floor(floor).get(server.url("/slow"));
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body, body);
}

TEST(HttpClientLimits, NoResponseHeadersWithinTheLimitFailsWithoutAResponse) {
    NetworkEnv clean;
    HttpServer server;
    server.route("/hang", [](const Request&) {
        Reply r;
        r.delivery.hang_before_headers = true;
        return r;
    });
    auto outcome = client(1).stream_get(
        server.url("/hang"), {}, [](const Response&) { return true; }, [](std::string_view) -> Result<> { return {}; });
    // No headers ever arrived, so the outcome carries only the error.
    EXPECT_FALSE(outcome.response);
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error->message, HasSubstr("Timeout"));
}

TEST(HttpClientLimits, HeaderLinesTrickledPastTheLimitFailWithoutAResponse) {
    NetworkEnv clean;
    // A raw server: the status line at once, then one header line every 200 ms.
    // The header block is finished after about 5 s, so a client that keeps
    // waiting gets a response (and the test fails) instead of hanging.
    io::StopSignal stop;
    std::uint16_t port = 0;
    // Port 0 lets the system choose a free port, which listen_loopback writes back into port.
    const int listener = io::listen_loopback(0, port);
    std::thread server([&] {
        // A negative result means no client connected before stop fired, so the thread ends
        // without sending.
        const int conn = io::accept_or_stop(listener, stop);
        if (conn < 0) return;
        // MSG_NOSIGNAL makes a send to a connection the client already closed return an error
        // instead of raising SIGPIPE in the test process.
        auto say = [conn](std::string_view text) { (void)::send(conn, text.data(), text.size(), MSG_NOSIGNAL); };
        say("HTTP/1.1 200 OK\r\n");
        // 25 lines at 200 ms apart take about 5 s. The loop also ends as soon as stop fires.
        for (int i = 0; i < 25 && !stop.fired(); ++i) {
            say("X-Pad: " + std::to_string(i) + "\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        say("Content-Length: 0\r\n\r\n");
        ::close(conn);
    });
    auto outcome = client(1).stream_get(
        "http://127.0.0.1:" + std::to_string(port) + "/trickle", {}, [](const Response&) { return true; },
        [](std::string_view) -> Result<> { return {}; });
    // Fired only after the client gave up, so the server thread stops trickling and join does not
    // wait out the remaining lines.
    stop.fire();
    server.join();
    ::close(listener);
    EXPECT_FALSE(outcome.response);
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error->message, HasSubstr("Timeout"));
}

TEST(HttpClientLimits, ABrokenConnectionMidBodyFails) {
    NetworkEnv clean;
    HttpServer server;
    // The server breaks the connection after 100 of the 10000 bytes, and the whole-body get must
    // report a failure.
    server.serve_bytes("/break", pattern(10000), FileOptions::with(Delivery::broken_after(100)));
    auto response = client(1).get(server.url("/break"));
    ASSERT_FALSE(response);
}

// --- bodies as servers frame them -----------------------------------------

TEST(HttpClientBodies, FramingAndLengthFaultsTable) {
    NetworkEnv clean;
    HttpServer server;
    const std::string body = pattern(70000);
    struct Case {
        const char* path;
        Delivery delivery;
        bool ok;             // the whole-body GET succeeds
        std::size_t length;  // bytes it returns when it succeeds
    };
    const std::vector<Case> cases = {
        {"/chunked", Delivery::framed(Framing::chunked), true, body.size()},
        {"/close", Delivery::framed(Framing::close), true, body.size()},
        {"/shorter", Delivery::length_off_by(10), false, 0},                // declared more than sent
        {"/longer", Delivery::length_off_by(-10), true, body.size() - 10},  // extra bytes are not read
        {"/broken", Delivery::broken_after(5000), false, 0},
    };
    // Every route is registered before the first request; each case then fetches with a 5 s limit.
    for (const auto& c : cases) server.serve_bytes(c.path, body, FileOptions::with(c.delivery));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = client(5).get(server.url(c.path));
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
        if (r) {
            EXPECT_EQ(r->body, body.substr(0, c.length));
            EXPECT_EQ(r->status, 200);
        }
    }
}

TEST(HttpClientBodies, RangeAnswersComeBackAsTheServerSentThem) {
    NetworkEnv clean;
    HttpServer server;
    // 3 byte-order-mark bytes plus the 13 of "version: 1.0\n" give 16 bytes.
    const std::string body = "\xEF\xBB\xBFversion: 1.0\n";
    server.serve_bytes("/f", body, FileOptions::typed("text/yaml; charset=utf-16"));
    FileOptions ignoring;
    ignoring.ignore_range = true;
    server.serve_bytes("/ignoring", body, ignoring);
    FileOptions wrong;
    wrong.wrong_content_range = true;
    server.serve_bytes("/wrong", body, wrong);
    // An inclusive range: bytes 3 to 9 are 7 bytes, skipping the mark and yielding exactly
    // "version".
    const Headers range{{"Range", "bytes=3-9"}};

    auto whole = client().get(server.url("/f"));
    ASSERT_TRUE(whole);
    // The client returns raw bytes. The mark survives even though the header names utf-16.
    EXPECT_EQ(whole->body, body);  // byte-order mark kept, nothing decoded
    EXPECT_EQ(whole->header("Content-Type"), "text/yaml; charset=utf-16");

    auto part = client().get(server.url("/f"), range);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, body.substr(3, 7));
    EXPECT_EQ(part->header("Content-Range"), "bytes 3-9/" + std::to_string(body.size()));

    auto ignored = client().get(server.url("/ignoring"), range);
    ASSERT_TRUE(ignored);
    // A server that ignores Range answers 200 with the full body, and the client passes that
    // through unchanged.
    EXPECT_EQ(ignored->status, 200);
    EXPECT_EQ(ignored->body, body);

    auto shifted = client().get(server.url("/wrong"), range);
    ASSERT_TRUE(shifted);
    // A mismatched Content-Range is returned as sent; the client does not check it against the
    // request.
    EXPECT_EQ(shifted->header("Content-Range"), "bytes 4-10/" + std::to_string(body.size()));

    auto beyond = client().get(server.url("/f"), {{"Range", "bytes=999-"}});
    ASSERT_TRUE(beyond);
    // A range past the 16-byte end comes back as a 416 response, not as an error.
    EXPECT_EQ(beyond->status, 416);
    // Index 1 is the second request to /f, the ranged one, and it shows the Range header as sent.
    EXPECT_EQ(server.requests_for("/f").at(1).range(), "bytes=3-9");
}

TEST(HttpClientBodies, FilesFromADirectoryAreServedWithRanges) {
    NetworkEnv clean;
    TempDir dir;
    write_file(dir / "App 1.zip", "0123456789");
    HttpServer server;
    server.serve_dir("/dl", dir.path());
    // A suffix range: the last 3 of the 10 bytes "0123456789" are "789". The %20 in the path names
    // the file with a space.
    auto part = client().get(server.url("/dl/App%201.zip"), {{"Range", "bytes=-3"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "789");
    EXPECT_EQ(client().get(server.url("/dl/missing.zip"))->status, 404);
    // Missing files and status paths come back as responses carrying those statuses.
    EXPECT_EQ(client().get(server.url("/status/503"))->status, 503);
}

// --- redirects --------------------------------------------------------------

TEST(HttpClientRedirects, TenRedirectsAreFollowedAndTheEleventhFails) {
    NetworkEnv clean;
    HttpServer server;
    // Ten hops end at a body of "redirected". The eleventh hop exceeds the limit and fails with a
    // message mentioning redirects, and an endless loop fails too.
    auto ten = client().get(server.url("/redirect/10"));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "redirected");

    auto eleven = client().get(server.url("/redirect/11"));
    ASSERT_FALSE(eleven);
    EXPECT_THAT(eleven.error().message, HasSubstr("redirects"));
    EXPECT_FALSE(client().get(server.url("/loop")));
}

TEST(HttpClientRedirects, ARedirectOutOfHttpIsRefusedWithItsReason) {
    NetworkEnv clean;
    HttpServer server;
    // file, ftp and data locations are each refused as refused_input, before anything is fetched
    // from them.
    for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/app.zip", "data:,hello"}) {
        // The route is registered anew in each iteration, so /away points at this iteration's
        // location.
        server.route("/away", [location](const Request&) { return Reply::redirect(302, location); });
        auto outcome = client(5).get(server.url("/away"));
        ASSERT_FALSE(outcome) << location;
        EXPECT_EQ(outcome.error().kind, ErrorKind::refused_input);
        // The scheme is the text before the first colon, such as "file"; it is quoted with its
        // colon in the exact expected message.
        const std::string scheme = location.substr(0, location.find(':'));
        EXPECT_EQ(outcome.error().message, "redirect from " + server.url("/away") + " to " + location +
                                               " refused: the scheme " + scheme + ": is not http or https");
    }
}

TEST(HttpClientRedirects, OnHeadSeesTheFinalResponseOnly) {
    NetworkEnv clean;
    HttpServer server;
    server.route("/start", [](const Request&) { return Reply::redirect(301, "/feed.yml"); });
    server.route("/feed.yml", [](const Request&) { return Reply::text(200, "a: 1", "text/yaml; charset=utf-8"); });
    std::vector<long> statuses;
    auto outcome = client().stream_get(
        server.url("/start"), {{"X-Extra", "1"}},
        [&](const Response& r) {
            statuses.push_back(r.status);
            EXPECT_EQ(r.header("content-type"), "text/yaml; charset=utf-8");
            return true;
        },
        [](std::string_view) -> Result<> { return {}; });
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    // The head callback fires once, for the final 200; the 301 hop is never shown to it.
    EXPECT_EQ(statuses, std::vector<long>{200});
    // The caller's extra header is sent again on the redirected request.
    EXPECT_EQ(server.requests_for("/feed.yml").at(0).header("X-Extra"), "1");
}

// The answer time is the final request's wait for its headers: a slow
// redirect hop before it does not count, a slow final answer does.
TEST(HttpClientRedirects, TheAnswerTimeIsTheFinalRequestsWaitForItsHeaders) {
    NetworkEnv clean;
    HttpServer server;
    using namespace std::chrono_literals;
    server.route("/slow-hop", [](const Request&) {
        Reply hop = Reply::redirect(302, "/fast");
        // The redirect hop delays its headers by 1.5 s, but /fast answers at once, so the reported
        // time stays below 1.5 s.
        hop.delivery = Delivery::headers_after(1500ms);
        return hop;
    });
    server.route("/fast", [](const Request&) { return Reply::text(200, "fast"); });
    // A quick hop leads to /slow, whose 300 ms header delay must show in the reported time.
    server.route("/fast-hop", [](const Request&) { return Reply::redirect(302, "/slow"); });
    server.route("/slow", [](const Request&) {
        Reply slow = Reply::text(200, "slow");
        slow.delivery = Delivery::headers_after(300ms);
        return slow;
    });
    const auto answer_time = [&](const std::string& path) {
        std::optional<std::chrono::microseconds> seen;
        auto outcome = client().stream_get(
            server.url(path), {},
            [&](const Response& r) {
                seen = r.answer_time;
                return true;
            },
            [](std::string_view) -> Result<> { return {}; });
        EXPECT_FALSE(outcome.error) << path;
        EXPECT_TRUE(seen.has_value()) << path;
        // A missing time becomes the maximum, so the comparison below also fails when no head was
        // seen.
        return seen.value_or(std::chrono::microseconds::max());
    };
    EXPECT_LT(answer_time("/slow-hop"), 1500ms);
    EXPECT_GE(answer_time("/fast-hop"), 300ms);
}

// --- streaming --------------------------------------------------------------

TEST(HttpClientStream, DecliningTheHeadStopsBeforeTheBodyWithoutError) {
    NetworkEnv clean;
    HttpServer server;
    // 4 << 20 is 4194304 bytes. Declining the head must leave the body unread while the
    // Content-Length header is still visible.
    server.serve_bytes("/big", pattern(4 << 20));
    bool chunk_seen = false;
    auto outcome = client().stream_get(
        server.url("/big"), {}, [](const Response&) { return false; },
        [&](std::string_view) -> Result<> {
            chunk_seen = true;
            return {};
        });
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->header("Content-Length"), std::to_string(4 << 20));
    EXPECT_FALSE(chunk_seen);
}

TEST(HttpClientStream, AnErrorFromTheChunkCallbackEndsTheTransferWithThatError) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/big", pattern(4 << 20));
    auto outcome = client().stream_get(
        server.url("/big"), {{"Range", "bytes=0-"}}, [](const Response&) { return true; },
        [](std::string_view) -> Result<> { return fail("disk full"); });
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message, "disk full");
    EXPECT_EQ(outcome.response->status, 206);
}

TEST(HttpClientStream, CopiesShareConnectionsAcrossThreads) {
    NetworkEnv clean;
    HttpServer server;
    const std::string body = pattern(300000);
    server.serve_bytes("/f", body);
    auto c = client();
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after join, so no lock is
    // needed.
    std::array<bool, 4> ok{};
    for (std::size_t i = 0; i < ok.size(); ++i) {
        // Each thread captures its own copy of the client. 4 threads doing 5 gets each make 20
        // requests.
        threads.emplace_back([copy = c, &ok, i, &server, &body] {
            for (int k = 0; k < 5; ++k) {
                auto r = copy.get(server.url("/f"));
                ok[i] = r && r->body == body;
                if (!ok[i]) return;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(ok, ::testing::Each(true));
    EXPECT_EQ(server.request_count(), 20u);
    // At most 4 connections serve 20 requests, so the copies draw from one shared pool rather than
    // opening a connection per request.
    EXPECT_LE(server.connection_count(), 4u);  // reused from the shared pool
}

// --- what goes on the wire --------------------------------------------------

TEST(HttpClientWire, InstallerClientSendsItsUserAgentAndNoAcceptEncoding) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/a", "x");
    ASSERT_TRUE(client().get(server.url("/a")));
    auto plain = HttpClient::plain();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->get(server.url("/a")));

    auto reqs = server.requests_for("/a");
    ASSERT_EQ(reqs.size(), 2u);
    // The installer's client sends USER_AGENT, while HttpClient::plain sends no User-Agent at all;
    // neither asks for compression.
    EXPECT_EQ(reqs[0].user_agent(), std::string(USER_AGENT));
    EXPECT_FALSE(reqs[1].user_agent());
    for (const auto& r : reqs) EXPECT_FALSE(r.header("Accept-Encoding"));
}

TEST(HttpClientWire, UrlsAreReadByTheUrlParserAndSentInTheirSerialisedForm) {
    NetworkEnv clean;
    HttpServer server;
    server.serve_bytes("/My%20App.zip", "app");

    // A space is sent percent-encoded, as the URL parser writes it.
    auto spaced = client().get(server.url("/My App.zip"));
    ASSERT_TRUE(spaced) << spaced.error().message;
    EXPECT_EQ(spaced->body, "app");

    // What the URL parser cannot read is not guessed at: no request is sent.
    const std::string host_port = server.base_url().substr(std::string("http://").size());
    for (const std::string& url : {host_port + "/My%20App.zip", std::string("httpdocs/My%20App.zip")}) {
        auto guessed = client().get(url);
        EXPECT_FALSE(guessed) << url;
    }
    // Only the spaced request reached the server: the two unparsable URLs failed without sending
    // anything.
    EXPECT_EQ(server.requests_for("/My%20App.zip").size(), 1u);
}

TEST(HttpClientWire, HttpsIsAcceptedWithTheTestCaAndRefusedWithAnUntrustedCertificate) {
    NetworkEnv clean;
    HttpServer good({.tls = TlsCert::good});
    HttpServer bad({.tls = TlsCert::bad});
    good.serve_bytes("/a", "ok");
    bad.serve_bytes("/a", "ok");
    auto accepted = client().get(good.url("/a"));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->body, "ok");

    // The bad certificate is refused whether it is reached by IP address or as localhost, each
    // time with a message naming the certificate.
    for (const std::string& url : {bad.url("/a"), "https://localhost:" + std::to_string(bad.port()) + "/a"}) {
        auto refused = client().get(url);
        ASSERT_FALSE(refused) << url;
        EXPECT_THAT(refused.error().message, HasSubstr("certificate")) << url;
    }
    // Verification fails during the handshake, so no request ever reaches the server.
    EXPECT_EQ(bad.request_count(), 0u);
}

TEST(HttpClientWire, OnlyAClientHandedTheTestCaTrustsItAndItsConnectionsStayItsOwn) {
    NetworkEnv clean;
    HttpServer good({.tls = TlsCert::good});
    good.serve_bytes("/a", "ok");
    auto base = create_http_client();
    ASSERT_TRUE(base) << base.error().message;
    auto trusting = base->also_trusting(test_ca_file());
    ASSERT_TRUE(trusting) << trusting.error().message;

    // The trusting client connects first: a pool shared with the base client
    // would hand it that verified connection.
    auto accepted = trusting->get(good.url("/a"));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->body, "ok");
    // Neither the base client nor a copy derived from it with with_timeout gains the trust added
    // to the other client.
    for (const HttpClient& untrusting : {*base, base->with_timeout(5)}) {
        auto refused = untrusting.get(good.url("/a"));
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("certificate"));
    }
    // Only the trusting client's request got through.
    EXPECT_EQ(good.requests_for("/a").size(), 1u);
    // Its copies keep the trust.
    EXPECT_TRUE(trusting->with_timeout(5).get(good.url("/a")));

    TempDir dir;
    write_file(dir / "empty.pem", "not a certificate\n");
    // A file that holds no certificate and a path that does not exist both make also_trusting
    // fail.
    for (const fs::path& file : {dir / "empty.pem", dir / "missing.pem"}) {
        auto refused = base->also_trusting(file);
        EXPECT_FALSE(refused) << file;
    }
}

TEST(HttpClientWire, FormPostSendsThePartsInOrderWithoutContentTypesOfTheirOwn) {
    NetworkEnv clean;
    HttpServer server;
    server.route("/report", [](const Request&) { return Reply::text(200, "done"); });
    auto plain = HttpClient::plain();
    ASSERT_TRUE(plain);
    // The length argument is required because the bytes include a zero, at which a plain C-string
    // constructor would stop.
    std::string gz("\x1f\x8b\x00\x01", 4);
    auto response = plain->post_form(
        server.url("/report"),
        {{"version", "1.2.3", std::nullopt}, {"email", "a@b.c", std::nullopt}, {"upload1", gz, "id-mac.zip"}});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "done");

    auto req = server.requests_for("/report").at(0);
    EXPECT_EQ(req.method, "POST");
    auto type = req.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    // The parts are in call order, each opened by the boundary and a Content-Disposition line with
    // no Content-Type line. The last part is followed by the closing boundary, which ends in "--".
    EXPECT_EQ(req.body, "--" + boundary +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"version\"\r\n\r\n1.2.3\r\n"
                            "--" +
                            boundary +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"email\"\r\n\r\na@b.c\r\n"
                            "--" +
                            boundary +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"upload1\"; filename=\"id-mac.zip\"\r\n\r\n" +
                            gz + "\r\n--" + boundary + "--\r\n");
    // No Expect header is sent, so the body goes out without waiting for a 100 Continue.
    EXPECT_FALSE(req.header("Expect"));
}

TEST(HttpClientWire, FormBoundariesDifferBetweenRequests) {
    NetworkEnv clean;
    HttpServer server;
    server.route("/report", [](const Request&) { return Reply::text(200, "done"); });
    auto plain = HttpClient::plain();
    ASSERT_TRUE(plain->post_form(server.url("/report"), {{"a", "1", std::nullopt}}));
    ASSERT_TRUE(plain->post_form(server.url("/report"), {{"a", "1", std::nullopt}}));
    auto reqs = server.requests_for("/report");
    // The boundary is part of Content-Type, so two identical posts must still differ in that
    // header.
    EXPECT_NE(reqs.at(0).header("Content-Type"), reqs.at(1).header("Content-Type"));
}

}  // namespace
}  // namespace larkwell::net
