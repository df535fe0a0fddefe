// An in-process HTTP/1.1 server on 127.0.0.1 for the tests, with an optional
// TLS mode, and a forward proxy fixture (http_proxy.h).
//
// The server is written on plain sockets (not a library) so that a test can
// make it misbehave exactly: stall mid-body, close the connection after N
// bytes, declare a wrong Content-Length or Content-Range, ignore Range, hang
// before the response headers. Every request is recorded for assertions.
//
// Usage:
//
//   using namespace larkwell::testing;
//   HttpServer server;                                   // listens on a free port
//   server.serve_bytes("/app.zip", payload);              // ranges, HEAD, 206
//   server.serve_bytes("/stall.bin", payload, FileOptions::with(Delivery::stalled_after(1000)));
//   FileOptions odd;                                      // or set fields one by one
//   odd.ignore_range = true;
//   server.serve_bytes("/norange.bin", payload, odd);
//   server.serve_dir("/files", temp.path());              // /files/<name> from disk
//   server.route("/feed.yml", [](const Request& r) {      // any handler
//       return Reply::text(200, "version: 1.0.0\n", "text/yaml; charset=utf-8");
//   });
//   auto url = server.url("/app.zip");                    // "http://127.0.0.1:PORT/app.zip"
//   ... run the code under test ...
//   auto reqs = server.requests_for("/app.zip");          // method, range, headers, via_proxy
//   EXPECT_EQ(reqs[0].header("Range"), "bytes=0-99");
//   server.wait_for_requests(3);                          // waits on a condition variable
//
// Built-in routes (always present unless a route of the same path is added):
//   /status/<code>       that status, body "status <code>"
//   /redirect/<n>        302 to /redirect/<n-1>; /redirect/0 answers 200 "redirected"
//   /loop                302 to /loop (a redirect loop)
//
// HTTPS: HttpServer server({.tls = TlsCert::good}) serves with a certificate
// for 127.0.0.1 and localhost signed by the test CA (test_ca_file(): a client
// trusts it once handed it, client.also_trusting(test_ca_file()) or through
// Settings::extra_ca_file); TlsCert::bad serves a self-signed certificate that
// every client must refuse. base_url() then starts "https://".
//
// Time: a stall or a hang holds its connection until the client goes away or
// the server stops, never for a fixed time, so a client's time limit decides.
//
// Thread: handlers run on the server's connection threads (one per
// connection); route(), serve_*() may be called while the server runs; the
// request log is guarded. The destructor stops the server and joins all threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace larkwell::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One received request, as recorded.
struct Request {
    std::string method;
    std::string target;  // path and query as sent ("/a?t=1"), or the absolute form through a proxy
    std::string path;    // without the query
    std::string query;   // without '?'
    HeaderList headers;  // in order, names as sent
    std::string body;
    bool via_proxy = false;  // the connection came from the test proxy (HttpProxy)
    bool tls = false;
    std::size_t connection = 0;  // the connection it came on, numbered by the server from 1

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> range() const { return header("Range"); }
    std::optional<std::string> user_agent() const { return header("User-Agent"); }
};

// How a body goes over the wire.
enum class Framing {
    content_length,  // Content-Length header (see Delivery::length_delta)
    chunked,         // Transfer-Encoding: chunked, no Content-Length
    close,           // no length at all: the body ends when the connection closes
};

// Transport behaviour of one reply, including the faults tests need.
struct Delivery {
    Framing framing = Framing::content_length;
    // Declared Content-Length = body size + length_delta. With a positive delta
    // the body is shorter than declared; with a negative one it is longer (the
    // whole body is still sent). The connection closes after such a reply.
    std::int64_t length_delta = 0;
    // Send this many body bytes, then close the connection.
    std::optional<std::size_t> break_after;
    // Send this many body bytes, then send nothing more until the client goes
    // away or the server stops.
    std::optional<std::size_t> stall_after;
    // Never send the status line or headers (hold until the client goes away).
    bool hang_before_headers = false;
    // Wait this long before the status line (a proxy that scans, an edge that
    // fills the range from its origin first).
    std::chrono::milliseconds head_delay{0};
    // Close the connection at once, without a status line: the server hung up.
    bool drop_before_headers = false;
    // Pacing: send the body in pieces of piece_size with piece_delay between
    // them (a slow but steady transfer). 0 = as fast as possible.
    std::size_t piece_size = 0;
    std::chrono::milliseconds piece_delay{0};
    // Close the connection after this reply even if the client wants it kept.
    bool close_connection = false;

    // Shorthands (designated initialisers would warn about the other fields).
    static Delivery framed(Framing framing);
    static Delivery length_off_by(std::int64_t delta);
    static Delivery broken_after(std::size_t bytes);
    static Delivery stalled_after(std::size_t bytes);
    static Delivery hanging();
    static Delivery dropped();
    static Delivery paced(std::size_t piece_size, std::chrono::milliseconds piece_delay);
    static Delivery headers_after(std::chrono::milliseconds delay);
};

// A reply a handler returns.
struct Reply {
    int status = 200;
    std::string reason;  // empty: a standard phrase
    HeaderList headers;  // Content-Length / Transfer-Encoding are added from `delivery`
    std::string body;
    Delivery delivery;

    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const Request&)>;

// Options of a file served by serve_bytes()/serve_dir().
struct FileOptions {
    std::string content_type = "application/octet-stream";
    bool ignore_range = false;         // answer 200 with the whole body to a Range request
    bool wrong_content_range = false;  // answer 206 with a Content-Range that does not match the request
    HeaderList extra_headers;
    Delivery delivery;  // applied to every reply (break/stall offsets count body bytes of that reply)

    static FileOptions with(Delivery delivery);
    static FileOptions typed(std::string content_type);
};

// Serves `content` for `request` the way a file server does: 200 with the whole
// body, 206 with Content-Range for a satisfiable "bytes=a-b" / "bytes=a-" /
// "bytes=-n" range, 416 for an unsatisfiable one; HEAD without a body.
Reply file_reply(const Request& request, std::string_view content, const FileOptions& options = {});

enum class TlsCert {
    none,  // plain HTTP
    good,  // signed by the test CA for 127.0.0.1 and localhost
    bad,   // self-signed: must be refused
};

struct ServerOptions {
    TlsCert tls = TlsCert::none;
    // 0: a free port. A fixed one serves an origin compiled into a test build.
    std::uint16_t port = 0;
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https), without a trailing slash.
    std::string base_url() const;
    // base_url() + path; path starts with '/'.
    std::string url(std::string_view path) const;

    // Handler for an exact path (the query is not part of the match). Replaces
    // an earlier route or file of the same path.
    void route(std::string path, Handler handler);
    // Handler for every path that starts with `prefix` (longest prefix wins,
    // exact routes first).
    void route_prefix(std::string prefix, Handler handler);
    // An in-memory file with ranges and HEAD.
    void serve_bytes(std::string path, std::string content, FileOptions options = {});
    // Files under `root` as `prefix` + "/" + relative path, read on every request.
    void serve_dir(std::string prefix, std::filesystem::path root, FileOptions options = {});

    // The request log.
    std::vector<Request> requests() const;
    std::vector<Request> requests_for(std::string_view path) const;
    std::size_t request_count() const;
    void clear_requests();
    // Waits until at least `count` requests were received in total. False on timeout.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Number of connections accepted so far.
    std::size_t connection_count() const;

    // Stops accepting, wakes stalled and hanging replies, closes connections
    // and joins every thread. Idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace larkwell::testing
