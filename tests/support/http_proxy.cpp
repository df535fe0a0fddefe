/*
 * Runs a loopback HTTP proxy for tests that records every request it parses. The accept loop hands
 * each accepted connection to Impl::serve, which reads request heads one after another, answers
 * 407 when Basic credentials are configured and missing or wrong, tunnels CONNECT requests byte
 * for byte, and rewrites absolute-form requests to origin form before forwarding them with
 * Connection: close. Upstream sockets register their local port with the socket layer while they
 * are open. The request log is guarded by a mutex, and a condition variable wakes
 * wait_for_requests each time a request is recorded. The stop signal ends the blocking polls.
 */
#include "support/http_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "core/ascii.h"
#include "support/http_wire.h"
#include "support/socket_io.h"

namespace larkwell::testing {

// The lookup is delegated to the wire parser's header search over the recorded headers.
std::optional<std::string> ProxyRequest::header(std::string_view name) const {
    return wire::find_header(headers, name);
}

namespace {

std::string base64(const std::string& in) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 input bytes plus a NUL
    // terminator; "u:p" needs 4 + 1 bytes.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The returned count excludes the terminator, so the resize drops the NUL.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Splits "host:port" (default port when absent).
std::pair<std::string, std::uint16_t> host_and_port(const std::string& authority, std::uint16_t fallback) {
    // The last colon splits the port off: "localhost:8080" gives port 8080, while "localhost"
    // keeps the fallback.
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return {authority, fallback};
    return {authority.substr(0, colon), static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)))};
}

// An upstream socket known to the test server as coming from the proxy.
struct Upstream {
    // The socket's local port is registered while it is open and unregistered before the socket
    // closes, so the register and unregister calls stay paired on every return path.
    int fd = -1;
    std::uint16_t port = 0;
    Upstream(const std::string& host, std::uint16_t p) {
        fd = io::connect_to(host, p);
        if (fd >= 0) {
            port = io::local_port(fd);
            io::register_proxy_port(port);
        }
    }
    ~Upstream() {
        if (fd >= 0) {
            io::unregister_proxy_port(port);
            ::close(fd);
        }
    }
};

}  // namespace

struct HttpProxy::Impl {
    io::StopSignal stop;
    io::ConnectionSet open;
    io::AcceptLoop accept_loop{stop, open};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ProxyRequest> log;
    bool stopped = false;
    // When empty, every request is forwarded without a credential check.
    std::string expected_auth;  // "Basic ..." or empty

    void record(ProxyRequest r) {
        {
            std::lock_guard lock(mutex);
            log.push_back(std::move(r));
        }
        // Waiters are notified after the lock is released; wait_for_requests checks the log size
        // again under the lock.
        changed.notify_all();
    }

    void relay(io::Connection& client, int upstream_fd) {
        // Bytes the client sent after the head go first.
        std::string early = client.take_buffered();
        if (!early.empty() && ::send(upstream_fd, early.data(), early.size(), MSG_NOSIGNAL) < 0) return;
        char buf[65536];
        for (;;) {
            // The stop signal's descriptor is polled with both sockets so stopping the proxy wakes
            // a tunnel blocked with no traffic.
            pollfd p[3] = {{client.fd(), POLLIN, 0}, {upstream_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) return;
            if (p[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                int from = i == 0 ? client.fd() : upstream_fd;
                int to = i == 0 ? upstream_fd : client.fd();
                ssize_t n = ::recv(from, buf, sizeof buf, 0);
                // End of stream or an error on either side ends the whole tunnel; half-closed
                // connections are not kept open.
                if (n <= 0) return;
                if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

    void serve(int fd) {
        io::Connection client(fd, stop);
        open.add(fd);
        // Removes the client descriptor from the open set on every return path out of serve.
        struct Forget {
            io::ConnectionSet& set;
            int fd;
            ~Forget() { set.remove(fd); }
        } forget{open, fd};
        for (;;) {
            auto head = client.read_head();
            if (!head) return;
            ProxyRequest request;
            std::string version;
            if (!wire::parse_request_head(*head, request.method, request.target, version, request.headers)) return;
            // A missing header compares as nullopt and is unequal to the expected value, so it is
            // refused like a wrong one.
            if (!expected_auth.empty() && request.header("Proxy-Authorization") != expected_auth) {
                request.authorized = false;
                bool is_connect = request.method == "CONNECT";
                // A CONNECT carries no body; for other methods the body is read and discarded so
                // the next request head on the same connection starts at the right byte.
                auto body = is_connect ? std::optional<std::string>("") : wire::read_body(client, request.headers);
                record(request);
                if (!body) return;
                client.write_all(
                    "HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "Proxy-Authenticate: Basic realm=\"larkwell-test\"\r\n"
                    "Content-Length: 0\r\n\r\n");
                // Only the 407 path keeps the connection open for another request; every other
                // path below returns after one request.
                continue;
            }
            record(request);
            if (request.method == "CONNECT") {
                // A CONNECT target without a port defaults to 443.
                auto [host, port] = host_and_port(request.target, 443);
                Upstream up(host, port);
                if (up.fd < 0) {
                    client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                    return;
                }
                open.add(up.fd);
                // The tunnel starts only if the 200 line was written; the connection then ends
                // when the tunnel does.
                if (client.write_all("HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, up.fd);
                open.remove(up.fd);
                return;
            }
            // Absolute form: http://authority/path
            const std::string& t = request.target;
            auto scheme_end = t.find("://");
            // Only absolute-form targets are accepted; a plain "/path" gets 400.
            if (scheme_end == std::string::npos) {
                client.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            auto path_start = t.find('/', scheme_end + 3);
            std::string authority = t.substr(
                scheme_end + 3, path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
            std::string path = path_start == std::string::npos ? "/" : t.substr(path_start);
            auto body = wire::read_body(client, request.headers);
            if (!body) return;
            // An absolute target without a port defaults to 80.
            auto [host, port] = host_and_port(authority, 80);
            Upstream up(host, port);
            if (up.fd < 0) {
                client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            open.add(up.fd);
            std::string out = request.method + " " + path + " HTTP/1.1\r\n";
            // Proxy, connection and framing headers are dropped; the body is sent whole, with its
            // own Content-Length when it has bytes, and Connection: close ends the upstream
            // connection after one answer.
            for (const auto& [name, value] : request.headers) {
                const std::string n = to_ascii_lower(name);
                if (n == "proxy-authorization" || n == "proxy-connection" || n == "connection" ||
                    n == "transfer-encoding" || n == "content-length")
                    continue;
                out += name + ": " + value + "\r\n";
            }
            if (!body->empty()) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
            out += "Connection: close\r\n\r\n" + *body;
            if (::send(up.fd, out.data(), out.size(), MSG_NOSIGNAL) >= 0) {
                // The origin closes after its answer (Connection: close); pass it on
                // unchanged and close the client connection too.
                char buf[65536];
                for (;;) {
                    pollfd p[2] = {{up.fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
                    // A poll error or the stop signal ends the copy, as does the origin closing
                    // its side.
                    if (::poll(p, 2, -1) < 0 || p[1].revents) break;
                    ssize_t n = ::recv(up.fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (!client.write_all(std::string_view(buf, static_cast<std::size_t>(n)))) break;
                }
            }
            open.remove(up.fd);
            return;
        }
    }
};

HttpProxy::HttpProxy(ProxyOptions options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
    // SIGPIPE is ignored process-wide, so writing to a peer that has already closed returns an
    // error instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Example: user "u" and password "p" give "Basic " followed by the base64 of "u:p".
    if (!options_.user.empty()) impl_->expected_auth = "Basic " + base64(options_.user + ":" + options_.password);
    // The handler holds a raw Impl pointer; it stays valid because stop joins the accept loop, and
    // the destructor calls stop before impl_ is destroyed.
    port_ = impl_->accept_loop.start([impl = impl_.get()](int fd) { impl->serve(fd); });
}

HttpProxy::~HttpProxy() { stop(); }

// The stopped flag, set under the mutex, makes stop run once; the destructor's call after an
// explicit stop returns at once.
void HttpProxy::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->accept_loop.stop_and_join();
}

std::string HttpProxy::url() const { return "http://" + host_port(); }

std::string HttpProxy::url_with_credentials() const {
    // User and password are put in the URL as they are, without percent-encoding.
    return "http://" + options_.user + ":" + options_.password + "@" + host_port();
}

std::string HttpProxy::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<ProxyRequest> HttpProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy is returned, so callers can read it while connection threads keep appending.
    return impl_->log;
}

std::size_t HttpProxy::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

bool HttpProxy::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns false when the timeout passes before at least count requests have been recorded.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace larkwell::testing
