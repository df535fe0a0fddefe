// An in-process HTTP forward proxy on 127.0.0.1 for the tests.
//
// It forwards absolute-form requests ("GET http://host:port/path HTTP/1.1")
// to the origin over a fresh connection (Connection: close), and tunnels
// CONNECT requests (https) byte for byte. With credentials set it answers 407
// (Proxy-Authenticate: Basic) to requests whose Proxy-Authorization does not
// carry them. Every request it receives is recorded; an HttpServer marks the
// requests that reached it through this proxy (Request::via_proxy).
//
//   HttpProxy proxy({.user = "u", .password = "p"});
//   EnvVar http_proxy("HTTP_PROXY", proxy.url_with_credentials());   // see env.h
//   ... request server.url("/x") ...
//   EXPECT_EQ(proxy.requests().at(0).method, "GET");
//   EXPECT_TRUE(server.requests_for("/x").at(0).via_proxy);
//
// Thread: one thread per client connection; the request log is guarded. The
// destructor stops the proxy and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace larkwell::testing {

struct ProxyOptions {
    // Required Basic credentials; none when user is empty.
    std::string user;
    std::string password;
};

struct ProxyRequest {
    std::string method;  // "GET", "CONNECT", ...
    std::string target;  // absolute URL, or "host:port" for CONNECT
    HeaderList headers;
    bool authorized = true;  // false when it was answered with 407

    std::optional<std::string> header(std::string_view name) const;
};

class HttpProxy {
public:
    explicit HttpProxy(ProxyOptions options = {});
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // "http://user:password@127.0.0.1:PORT" (the configured credentials)
    std::string url_with_credentials() const;
    // "127.0.0.1:PORT" (no scheme)
    std::string host_port() const;

    std::vector<ProxyRequest> requests() const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    ProxyOptions options_;
};

}  // namespace larkwell::testing
