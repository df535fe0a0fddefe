// The installer's HTTP client on libcurl.
//
// An HttpClient is a cheap handle: copies share one configuration and one
// connection pool (a libcurl share handle for connections, DNS and TLS
// sessions, guarded by mutexes). Requests may run on several threads at once,
// on one client or on copies; every request uses its own easy handle and
// takes an idle connection of the pool to its host when there is one (the
// pool keeps up to 32, busy ones not counted against idle ones being kept).
// A request whose body is left unread (stream_body's BodyNext::enough, a
// head callback that declines the body, a stop) closes its connection.
//
// create_http_client() gives the installer's client:
//  - User-Agent USER_AGENT on every request; no Accept-Encoding is sent and
//    bodies arrive as the server sent them.
//  - Connect limit T; read limit T until the response headers arrive, then T
//    for each further body piece (restarting after every piece; no overall
//    limit). A limit that runs out fails the request with "Timeout was
//    reached: ...".
//  - At most one explicit proxy from HTTP_PROXY/http_proxy (for http URLs
//    only) or else HTTPS_PROXY/https_proxy (for https URLs only); URLs of the
//    other scheme go direct; no other proxy source (NO_PROXY included) is
//    consulted then. With ALL_PROXY/all_proxy set instead, libcurl's own
//    environment discovery applies. With no proxy variable at all, the
//    system's proxy settings decide (net/proxy_routes.h): their routes are
//    tried in order, the next one only when the proxy of the one before
//    cannot be reached (nothing sent yet). The choice is made again for every
//    redirect hop.
//    "use http proxy: {}" / "use https proxy: {}" is logged (target larkwell,
//    password shown as "****").
//  - Redirects (301, 302, 303, 307, 308) followed up to 10 in a row; the 11th
//    fails with "Number of redirects hit maximum amount: ...". A redirect to
//    a location that is not an http(s) URL (file:, ftp:, data:) fails with
//    "redirect from <url> to <location> refused: ..." (kind refused_input).
//  - No rate floor unless with_rate_floor() sets one.
//  - TLS peer and host verification against the system roots, never disabled.
//    A client made by also_trusting() trusts the authorities of a PEM file
//    besides them; nothing in the installer makes one unless its settings
//    name such a file (Settings::extra_ca_file: the tests' own authority).
// HttpClient::plain() gives a client with libcurl's plain defaults (no
// User-Agent, no time limits) and the default proxy discovery: libcurl's
// reading of the proxy variables when one is set, otherwise the system's
// proxy settings as above. The bug-report requests use it. A POST's own
// redirects keep the route of its first URL.
//
// Errors are texts: libcurl's description of the failure, a colon and its
// detail ("Couldn't connect to server: Failed to connect to ..."), of kind
// network; a URL the parser refuses is of kind refused_input. HTTP error
// statuses are not errors: the caller reads Response::status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace larkwell::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Larkwell/0.0.1";

struct Response {
    long status = 0;
    Headers headers;   // of the final response (after redirects), in order
    std::string body;  // filled only by the whole-body calls
    // From sending the final request to its complete response headers: the
    // host's round trip and its time to answer, without the connection's
    // set-up (TCP, TLS, proxy); nullopt when not measured.
    std::optional<std::chrono::microseconds> answer_time;

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// What a streamed request did. `response` is set once response headers
// arrived; `error` is set when the request failed: without a response (a
// transport error, time limit, too many redirects) or while the body was read.
// `body_left` is set when the reader ended the body early on purpose
// (BodyNext::enough): not an error, and the connection is closed.
struct StreamOutcome {
    std::optional<Response> response;
    std::optional<Error> error;
    bool body_left = false;
};

// What a body reader wants after a piece: more of the body, or no more.
enum class BodyNext { more, enough };

// A part of a multipart/form-data body. A part with a file name is a file part.
struct FormPart {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
};

// The slowest body a request accepts: a window of window_secs seconds in
// which fewer than bytes_per_sec x window_secs body bytes arrived fails the
// request like a time limit ("Timeout was reached: ... below the floor of ...").
// Windows start when the response headers are complete.
struct RateFloor {
    std::uint64_t bytes_per_sec = 0;
    std::uint64_t window_secs = 0;
    std::uint64_t minimum_bytes() const { return bytes_per_sec * window_secs; }
    bool operator==(const RateFloor&) const = default;
};

struct ClientConfig;  // defined in http_client.cpp

class HttpClient {
public:
    // libcurl's plain defaults, with the default proxy discovery.
    static Result<HttpClient> plain();
    // libcurl's plain defaults, never through a proxy (neither the variables
    // nor the system's settings): for the system's own auto-config script.
    static Result<HttpClient> without_proxies();

    // The same configuration, trusting the certificate authorities of the PEM
    // file `ca_file` besides the system roots, with a connection pool of its
    // own. Fails when the file cannot be read or holds no certificate.
    Result<HttpClient> also_trusting(const std::filesystem::path& ca_file) const;

    // Streams a GET with `extra_headers` (sent on every redirect hop too).
    // `on_head` runs once, with the final response's status and headers (after
    // redirects); returning false ends the request there without reading the
    // body (not an error: the outcome has the response and no error).
    // `on_chunk` runs for every body piece, in order; an error from it aborts
    // the transfer and is returned as the outcome's error. Both run on the
    // calling thread, inside libcurl's callbacks; an exception from either is
    // caught and becomes the outcome's error.
    // A stop requested on `stop` ends the request within about a second with
    // the error "cancelled" (kind cancelled), on every call below.
    using HeadFn = std::function<bool(const Response&)>;
    using ChunkFn = std::function<Result<>(std::string_view chunk)>;
    StreamOutcome stream_get(const std::string& url, const Headers& extra_headers, const HeadFn& on_head,
                             const ChunkFn& on_chunk, std::stop_token stop = {}) const;
    // The same, with a reader that may end the body early without an error
    // (BodyNext::enough: the outcome has the response, no error, body_left).
    using BodyFn = std::function<Result<BodyNext>(std::string_view chunk)>;
    StreamOutcome stream_body(const std::string& url, const Headers& extra_headers, const HeadFn& on_head,
                              const BodyFn& on_body, std::stop_token stop = {}) const;

    // GET with the whole body read into the response. Fails when no response
    // arrived or the body could not be read.
    Result<Response> get(const std::string& url, const Headers& extra_headers = {}, std::stop_token stop = {}) const;

    // POST of a multipart/form-data body (random boundary), parts in order, as
    // encode_form() writes it; the whole response body is read. The body is
    // built here rather than by curl_mime because libcurl adds a Content-Type
    // to file parts whose name ends in a known extension (".txt" gives
    // "text/plain") and an empty "Content-Type:" line when the type is cleared.
    // Redirects of the POST are left to libcurl (301/302/303 continue as GET).
    Result<Response> post_form(const std::string& url, const std::vector<FormPart>& parts) const;

    // The same client (configuration and connection pool) with other time
    // limits: nullopt for none.
    HttpClient with_timeout(std::optional<std::uint64_t> timeout_secs) const;
    // The same client with a rate floor for its bodies (nullopt: none).
    HttpClient with_rate_floor(std::optional<RateFloor> floor) const;

    const ClientConfig& config() const { return *config_; }

private:
    explicit HttpClient(std::shared_ptr<const ClientConfig> config) : config_(std::move(config)) {}
    std::shared_ptr<const ClientConfig> config_;
    friend Result<HttpClient> create_http_client(std::optional<std::uint64_t> timeout_secs);
};

// The multipart/form-data body of `parts` with `boundary`: each part has a
// Content-Disposition (name, and filename for a file part; '"', CR and LF
// percent-encoded) and no Content-Type of its own, then its bytes.
std::string encode_form(const std::vector<FormPart>& parts, const std::string& boundary);

// The installer's client; T = timeout_secs or 30. Reads the proxy variables
// and logs "use http proxy: {}" / "use https proxy: {}" (password masked).
Result<HttpClient> create_http_client(std::optional<std::uint64_t> timeout_secs = std::nullopt);

}  // namespace larkwell::net
