#include "support/http_server.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>
#include <thread>

#include "core/ascii.h"
#include "core/percent_decode.h"
#include "support/http_wire.h"
#include "support/paths.h"
#include "support/socket_io.h"

namespace larkwell::testing {

std::optional<std::string> Request::header(std::string_view name) const { return wire::find_header(headers, name); }

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "redirect";
    return r;
}

Delivery Delivery::framed(Framing framing) {
    Delivery d;
    d.framing = framing;
    return d;
}

Delivery Delivery::length_off_by(std::int64_t delta) {
    Delivery d;
    d.length_delta = delta;
    return d;
}

Delivery Delivery::broken_after(std::size_t bytes) {
    Delivery d;
    d.break_after = bytes;
    return d;
}

Delivery Delivery::stalled_after(std::size_t bytes) {
    Delivery d;
    d.stall_after = bytes;
    return d;
}

Delivery Delivery::hanging() {
    Delivery d;
    d.hang_before_headers = true;
    return d;
}

Delivery Delivery::dropped() {
    Delivery d;
    d.drop_before_headers = true;
    return d;
}

Delivery Delivery::paced(std::size_t piece_size, std::chrono::milliseconds piece_delay) {
    Delivery d;
    d.piece_size = piece_size;
    d.piece_delay = piece_delay;
    return d;
}

Delivery Delivery::headers_after(std::chrono::milliseconds delay) {
    Delivery d;
    d.head_delay = delay;
    return d;
}

FileOptions FileOptions::with(Delivery delivery) {
    FileOptions o;
    o.delivery = delivery;
    return o;
}

FileOptions FileOptions::typed(std::string content_type) {
    FileOptions o;
    o.content_type = std::move(content_type);
    return o;
}

namespace {

struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

// nullopt: no usable range header (serve 200); first > last marks unsatisfiable.
std::optional<ByteRange> parse_range(const std::string& value, std::uint64_t size) {
    const std::string prefix = "bytes=";
    if (value.rfind(prefix, 0) != 0 || value.find(',') != std::string::npos) return std::nullopt;
    std::string spec = value.substr(prefix.size());
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    try {
        if (a.empty()) {  // suffix
            if (b.empty()) return std::nullopt;
            std::uint64_t n = std::stoull(b);
            if (n == 0 || size == 0) return ByteRange{1, 0};
            n = std::min(n, size);
            return ByteRange{size - n, size - 1};
        }
        std::uint64_t first = std::stoull(a);
        std::uint64_t last = b.empty() ? size - 1 : std::stoull(b);
        if (first >= size) return ByteRange{1, 0};
        if (last < first) return std::nullopt;
        return ByteRange{first, std::min(last, size - 1)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Reply file_reply(const Request& request, std::string_view content, const FileOptions& options) {
    Reply r;
    r.delivery = options.delivery;
    r.headers.emplace_back("Content-Type", options.content_type);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    for (const auto& h : options.extra_headers) r.headers.push_back(h);
    const std::uint64_t size = content.size();
    auto range_header = request.range();
    std::optional<ByteRange> range;
    if (range_header && !options.ignore_range) range = parse_range(*range_header, size);
    if (!range) {
        r.status = 200;
        r.body = std::string(content);
        return r;
    }
    if (range->first > range->last) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    r.status = 206;
    r.body = std::string(content.substr(range->first, range->last - range->first + 1));
    std::uint64_t first = range->first, last = range->last;
    if (options.wrong_content_range) {
        // Shifted by one: a client that checks the answer must notice.
        first += 1;
        last += 1;
    }
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    return r;
}

struct HttpServer::Impl {
    io::StopSignal stop;
    io::ConnectionSet open;
    SSL_CTX* ctx = nullptr;
    io::AcceptLoop accept_loop{stop, open};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Handler> routes;
    std::map<std::string, Handler> prefix_routes;
    std::vector<Request> log;
    std::size_t connections = 0;
    std::atomic<std::size_t> connection_serial{0};
    bool stopped = false;

    Handler find_handler(const std::string& path) {
        std::lock_guard lock(mutex);
        if (auto it = routes.find(path); it != routes.end()) return it->second;
        const Handler* best = nullptr;
        std::size_t best_len = 0;
        for (const auto& [prefix, handler] : prefix_routes) {
            if (path.rfind(prefix, 0) == 0 && prefix.size() >= best_len) {
                best = &handler;
                best_len = prefix.size();
            }
        }
        return best ? *best : Handler{};
    }

    void record(const Request& request) {
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
        }
        changed.notify_all();
    }

    void serve_connection(int fd);
    bool send_reply(io::Connection& conn, const Request& request, const Reply& reply, bool keep_alive);
};

namespace {

Reply builtin_reply(const Request& request) {
    const std::string& p = request.path;
    if (p.rfind("/status/", 0) == 0) {
        int code = std::atoi(p.c_str() + 8);
        if (code >= 100 && code <= 999) return Reply::text(code, "status " + std::to_string(code));
    }
    if (p.rfind("/redirect/", 0) == 0) {
        int n = std::atoi(p.c_str() + 10);
        if (n <= 0) return Reply::text(200, "redirected");
        return Reply::redirect(302, "/redirect/" + std::to_string(n - 1));
    }
    if (p == "/loop") return Reply::redirect(302, "/loop");
    return Reply::text(404, "not found");
}

}  // namespace

bool HttpServer::Impl::send_reply(io::Connection& conn, const Request& request, const Reply& reply, bool keep_alive) {
    const Delivery& d = reply.delivery;
    if (d.drop_before_headers) return false;  // the caller closes the connection
    if (d.hang_before_headers) {
        conn.wait_until_gone();
        return false;
    }
    if (d.head_delay.count() > 0) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, d.head_delay, [&] { return stopped; });
        if (stopped) return false;
    }
    const bool head = request.method == "HEAD";
    const bool bodiless_status = reply.status == 204 || reply.status == 304 || reply.status < 200;
    bool close_after = !keep_alive || d.close_connection || d.framing == Framing::close || d.length_delta != 0 ||
                       d.break_after || d.stall_after;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? wire::reason_phrase(reply.status) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (!bodiless_status) {
        if (d.framing == Framing::content_length) {
            auto declared = static_cast<std::int64_t>(reply.body.size()) + d.length_delta;
            out += "Content-Length: " + std::to_string(std::max<std::int64_t>(declared, 0)) + "\r\n";
        } else if (d.framing == Framing::chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!conn.write_all(out)) return false;
    if (head || bodiless_status) return !close_after;

    std::size_t limit = reply.body.size();
    if (d.break_after) limit = std::min(limit, *d.break_after);
    if (d.stall_after) limit = std::min(limit, *d.stall_after);
    const std::size_t piece = d.piece_size ? d.piece_size : 256 * 1024;
    std::size_t sent = 0;
    while (sent < limit) {
        if (sent > 0 && d.piece_delay.count() > 0) {
            // Server-side pacing of a slow body; the test itself waits on events.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, d.piece_delay, [&] { return stopped; });
            if (stopped) return false;
        }
        std::size_t n = std::min(piece, limit - sent);
        std::string_view part(reply.body.data() + sent, n);
        bool ok = d.framing == Framing::chunked ? conn.write_all(wire::hex(n) + "\r\n" + std::string(part) + "\r\n")
                                                : conn.write_all(part);
        if (!ok) return false;
        sent += n;
    }
    if (d.stall_after && *d.stall_after <= reply.body.size() && (!d.break_after || *d.stall_after < *d.break_after)) {
        conn.wait_until_gone();
        return false;
    }
    if (d.break_after && *d.break_after < reply.body.size()) return false;
    if (d.framing == Framing::chunked && !conn.write_all("0\r\n\r\n")) return false;
    return !close_after;
}

void HttpServer::Impl::serve_connection(int fd) {
    io::Connection conn(fd, stop);
    open.add(fd);
    struct Forget {
        io::ConnectionSet& set;
        int fd;
        ~Forget() { set.remove(fd); }
    } forget{open, fd};
    if (ctx && !conn.accept_tls(ctx)) return;
    const std::size_t serial = ++connection_serial;
    for (;;) {
        auto head = conn.read_head();
        if (!head) return;
        Request request;
        request.connection = serial;
        request.tls = conn.tls();
        request.via_proxy = io::is_proxy_port(io::peer_port(fd));
        std::string version;
        if (!wire::parse_request_head(*head, request.method, request.target, version, request.headers)) return;
        auto split = wire::split_target(request.target);
        request.path = split.first;
        request.query = split.second;
        auto body = wire::read_body(conn, request.headers);
        if (!body) return;
        request.body = std::move(*body);
        bool keep_alive = version == "HTTP/1.1";
        if (auto c = request.header("Connection")) {
            const std::string v = to_ascii_lower(*c);
            if (v.find("close") != std::string::npos) keep_alive = false;
            if (v.find("keep-alive") != std::string::npos) keep_alive = true;
        }
        record(request);
        Handler handler = find_handler(request.path);
        Reply reply = handler ? handler(request) : builtin_reply(request);
        if (!send_reply(conn, request, reply, keep_alive)) return;
    }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    std::signal(SIGPIPE, SIG_IGN);
    tls_ = options.tls != TlsCert::none;
    if (tls_) {
        auto dir = source_dir() / "tests" / "fixtures" / "tls";
        std::string base = options.tls == TlsCert::good ? "server" : "bad";
        impl_->ctx = io::make_server_ctx((dir / (base + ".pem")).string(), (dir / (base + ".key")).string());
    }
    Impl* impl = impl_.get();
    auto count_connection = [impl] {
        {
            std::lock_guard lock(impl->mutex);
            ++impl->connections;
        }
        impl->changed.notify_all();
    };
    port_ = impl->accept_loop.start([impl](int fd) { impl->serve_connection(fd); }, count_connection, options.port);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->changed.notify_all();
    impl_->accept_loop.stop_and_join();
    if (impl_->ctx) io::free_ctx(impl_->ctx);
    impl_->ctx = nullptr;
}

std::string HttpServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::route_prefix(std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefix_routes[std::move(prefix)] = std::move(handler);
}

void HttpServer::serve_bytes(std::string path, std::string content, FileOptions options) {
    auto data = std::make_shared<const std::string>(std::move(content));
    route(std::move(path),
          [data, options = std::move(options)](const Request& request) { return file_reply(request, *data, options); });
}

void HttpServer::serve_dir(std::string prefix, std::filesystem::path root, FileOptions options) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::string match = prefix + "/";
    route_prefix(match, [match, root = std::move(root), options = std::move(options)](const Request& request) {
        std::string rel = percent_decode(request.path.substr(match.size()));
        if (rel.find("..") != std::string::npos) return Reply::text(403, "forbidden");
        std::ifstream in(root / rel, std::ios::binary);
        if (rel.empty() || !in || std::filesystem::is_directory(root / rel)) return Reply::text(404, "not found");
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return file_reply(request, content, options);
    });
}

std::vector<Request> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<Request> HttpServer::requests_for(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

void HttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

std::size_t HttpServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace larkwell::testing
