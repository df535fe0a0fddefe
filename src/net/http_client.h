// The installer's HTTP client on libcurl.
//
// An HttpClient is a cheap handle: copies share one configuration and one
// connection pool. Requests may run on several threads at once.
//
// create_http_client() gives the installer's client: its User-Agent, the proxy
// chosen from HTTP_PROXY/http_proxy/HTTPS_PROXY/https_proxy, connect limit T and
// read limit T (until the response headers, then T per body piece), at most 10
// redirects, TLS verified against the system roots, no content encodings.
// HttpClient::plain() gives a client with libcurl's plain defaults (no
// User-Agent of ours, default proxy discovery, no time limits): the bug-report
// requests use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// What a streamed request did. `response` is set once response headers
// arrived; `error` is set when the request failed: without a response (a
// transport error, time limit, too many redirects) or while the body was read.
struct StreamOutcome {
    std::optional<Response> response;
    std::optional<Error> error;
};

// A part of a multipart/form-data body. A part with a file name is a file part.
struct FormPart {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
};

struct ClientConfig;  // defined in http_client.cpp

class HttpClient {
public:
    // libcurl's plain defaults.
    static Result<HttpClient> plain();

    // Streams a GET. `on_head` runs once the final response headers arrived;
    // returning false ends the request there without reading the body (not an
    // error). `on_chunk` runs for every body piece, in order; an error from it
    // aborts the transfer and is returned as the outcome's error.
    using HeadFn = std::function<bool(const Response&)>;
    using ChunkFn = std::function<Result<>(std::string_view chunk)>;
    StreamOutcome stream_get(const std::string& url, const Headers& extra_headers,
                             const HeadFn& on_head, const ChunkFn& on_chunk) const;

    // GET with the whole body read into the response. Fails when no response
    // arrived or the body could not be read.
    Result<Response> get(const std::string& url, const Headers& extra_headers = {}) const;

    // POST of a multipart/form-data body (random boundary), parts in order.
    Result<Response> post_form(const std::string& url, const std::vector<FormPart>& parts) const;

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
