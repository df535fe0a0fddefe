// The client's request machinery on libcurl.
//
// Every request runs on a fresh easy handle attached to the client's share
// handle, so copies of a client (and its threads) share connections, DNS and
// TLS sessions while each request keeps its own state.
//
// GET redirects are followed here, not by libcurl, so that the proxy rule (an
// explicit proxy serves one URL scheme only) is applied again on every hop:
// libcurl would keep the first hop's proxy for a redirect to the other scheme.
//
// The read limit (T until the response headers, then T per body piece) is kept
// by a progress callback that compares the time of the last received byte
// with T; libcurl's low-speed check averages over a window and would fire late.
#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/ascii.h"
#include "core/read_file.h"
#include "core/text.h"
#include "net/curl_handles.h"
#include "net/curl_proxy.h"
#include "net/proxy_routes.h"
#include "net/url.h"

namespace larkwell::net {

using detail::EasyHandle;
using detail::Slist;

struct ClientConfig {
    std::optional<std::string> user_agent;
    std::optional<std::uint64_t> timeout_secs;  // connect and read limit; none = no limits
    std::optional<RateFloor> rate_floor;        // slowest accepted body rate; none = no floor
    std::optional<detail::ProxyChoice> proxy;   // explicit proxy for one scheme
    bool system_proxy = false;                  // no proxy variable: the system's settings decide
    bool no_proxy = false;                      // never through a proxy (without_proxies())
    std::shared_ptr<detail::CurlShare> share;
    // Certificate authorities trusted besides the system roots
    // (HttpClient::also_trusting); empty for the installer's own clients.
    std::vector<std::shared_ptr<X509>> extra_roots;
};

namespace {

constexpr long MAX_REDIRECTS = 10;
constexpr long BUFFER_SIZE = 256 * 1024;
// Idle connections the pool keeps. libcurl's default (5) counts the busy ones
// too: with several downloads of up to four connections each sharing a pool,
// a connection handed back was closed at once and every request opened a new
// one (one TCP and TLS handshake per piece).
constexpr long POOL_CONNECTIONS = 32;

// libcurl's SSL_CTX callback of a client with extra roots: adds them to the
// connection's store, which already holds the system roots. Runs on the
// requesting thread; the store takes its own reference to each certificate.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* config_ptr) {
    const auto* config = static_cast<const ClientConfig*>(config_ptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : config->extra_roots) X509_STORE_add_cert(store, cert.get());
    return CURLE_OK;
}

// Every certificate of a PEM file; fails when it holds none.
Result<std::vector<std::shared_ptr<X509>>> read_pem_certificates(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return std::unexpected(text.error());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  &BIO_free);
    if (!bio) return fail("Out of memory");
    std::vector<std::shared_ptr<X509>> certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert, &X509_free);
    ERR_clear_error();  // the end of the file reads as an error
    if (certs.empty()) return fail(ErrorKind::refused_input, "no certificate in " + file.string());
    return certs;
}

// State of one request (one hop), reached from libcurl's callbacks.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    const HttpClient::HeadFn* on_head = nullptr;
    const HttpClient::BodyFn* on_chunk = nullptr;
    std::string* collect = nullptr;  // post_form: the body goes here
    std::optional<std::uint64_t> limit_secs;
    std::optional<RateFloor> rate_floor;
    std::stop_token stop;

    Clock::time_point last_activity = Clock::now();
    std::optional<Clock::time_point> request_sent;  // of the current hop, once its connection is ready
    bool head_done = false;                         // final response headers complete
    bool redirecting = false;                       // this response is a redirect we follow
    bool stopped_by_head = false;
    bool body_left = false;  // the reader had enough of the body
    bool timed_out = false;
    bool too_slow = false;
    bool cancelled = false;
    // The rate floor's current window: its start and the body bytes before it.
    Clock::time_point window_start = Clock::now();
    std::uint64_t body_bytes = 0;
    std::uint64_t window_bytes = 0;
    Response response;  // headers of the response being read
    std::optional<Error> chunk_error;
    CURLcode code = CURLE_OK;  // libcurl's outcome of the request
    bool connected = false;    // a connection (to the proxy, when there is one) was made

    void touch() { last_activity = Clock::now(); }

    static bool is_redirect(long status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    // Runs when the hop's connection is ready (made or reused), right before
    // its request is sent.
    static int on_request_ready(void* self_ptr, char*, char*, int, int) {
        static_cast<Transfer*>(self_ptr)->request_sent = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_header_line(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const size_t n = size * count;
        // Header lines do not restart the read limit: the headers are due
        // within T of the start of the request, whatever their pace.
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {  // a new response (1xx, redirect or final)
            self->response = Response{};
            auto sp = line.find(' ');
            if (sp != std::string_view::npos)
                self->response.status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
            return n;
        }
        if (trim(line).empty()) {  // end of one header block
            long status = self->response.status;
            if (status < 200) return n;
            if (self->on_head && is_redirect(status) && self->response.header("Location")) {
                self->redirecting = true;
                return n;
            }
            self->head_done = true;
            self->touch();  // from here on, T for each body piece
            if (self->request_sent)
                self->response.answer_time =
                    std::chrono::duration_cast<std::chrono::microseconds>(self->last_activity - *self->request_sent);
            self->window_start = self->last_activity;  // and the rate floor's first window
            bool wanted = true;
            if (self->on_head) {
                try {
                    wanted = (*self->on_head)(self->response);
                } catch (const std::exception& e) {  // must not unwind through libcurl
                    self->chunk_error = Error(e.what());
                    return 0;
                }
            }
            if (!wanted) {
                self->stopped_by_head = true;
                return 0;  // ends the transfer before the body
            }
            return n;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            self->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const size_t n = size * count;
        self->touch();
        if (self->redirecting) return n;  // a redirect's body is dropped
        self->body_bytes += n;
        if (self->collect) {
            self->collect->append(data, n);
            return n;
        }
        if (self->on_chunk) {
            Result<BodyNext> next;
            try {
                next = (*self->on_chunk)(std::string_view(data, n));
            } catch (const std::exception& e) {  // must not unwind through libcurl
                next = fail(e.what());
            }
            if (!next) {
                self->chunk_error = next.error();
                return 0;
            }
            if (*next == BodyNext::enough) {
                self->body_left = true;
                return 0;
            }
        }
        return n;
    }

    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(self_ptr);
        if (self->stop.stop_requested()) {
            self->cancelled = true;
            return 1;
        }
        const auto now = Clock::now();
        if (self->limit_secs && now - self->last_activity >= std::chrono::seconds(*self->limit_secs)) {
            self->timed_out = true;
            return 1;
        }
        // The floor judges the body in whole windows: a window that received
        // less than floor x window bytes ends the request, however steadily
        // its bytes came (a drip just inside the read limit never ends).
        if (self->rate_floor && self->head_done && !self->redirecting &&
            now - self->window_start >= std::chrono::seconds(self->rate_floor->window_secs)) {
            if (self->body_bytes - self->window_bytes < self->rate_floor->minimum_bytes()) {
                self->too_slow = true;
                return 1;
            }
            self->window_start = now;
            self->window_bytes = self->body_bytes;
        }
        return 0;
    }
};

// Applies the client configuration to a fresh easy handle for `url`. `route`:
// the system's proxy route for this attempt ("" direct), when the system
// decides.
Result<EasyHandle> make_easy(const ClientConfig& config, const std::string& url, Transfer& transfer, char* error_buffer,
                             const std::string* route = nullptr) {
    // The URL parser decides what the URL is (libcurl would guess a scheme
    // for "host/path" and refuse a space); libcurl gets its serialised form.
    auto parsed = Url::parse(url);
    if (!parsed) return fail(ErrorKind::refused_input, parsed.error().message);
    EasyHandle easy(curl_easy_init());
    if (!easy) return fail("Failed to create a request handle");
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, parsed->href().c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, config.share->get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, POOL_CONNECTIONS);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::on_request_ready);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Verification stays on (libcurl's default); the system roots are
    // libcurl's default store.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.extra_roots.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &config);
    }
    if (config.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent->c_str());
    if (config.timeout_secs) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(*config.timeout_secs));
        transfer.limit_secs = config.timeout_secs;
    }
    transfer.rate_floor = config.rate_floor;
    // The progress callback keeps the read limit and the rate floor and
    // answers a stop request (libcurl calls it at least once a second, also
    // while nothing arrives).
    if (config.timeout_secs || config.rate_floor || transfer.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }
    if (config.proxy) {
        // The explicit proxy serves its own scheme; other URLs go direct. An
        // empty CURLOPT_PROXY also keeps libcurl from reading the environment.
        const bool proxied = parsed->scheme() == config.proxy->scheme;
        curl_easy_setopt(h, CURLOPT_PROXY, proxied ? config.proxy->url.c_str() : "");
        // Nor does NO_PROXY from the environment exempt hosts from it.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    } else if (route) {
        // A SOCKS route is socks5h/socks4a: the proxy resolves the host.
        curl_easy_setopt(h, CURLOPT_PROXY, route->c_str());
    } else if (config.no_proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    return easy;
}

Error transfer_error(CURLcode code, const char* error_buffer, const Transfer& transfer) {
    if (transfer.cancelled) return Error(ErrorKind::cancelled, "cancelled");
    if (transfer.timed_out) {
        return Error(ErrorKind::network,
                     fmt::format("{}: no data received for {} seconds {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                 *transfer.limit_secs,
                                 transfer.head_done ? "while reading the body" : "before the response headers"));
    }
    if (transfer.too_slow) {
        const RateFloor& floor = *transfer.rate_floor;
        return Error(ErrorKind::network,
                     fmt::format("{}: {} bytes received in {} seconds while reading the body, below the floor of {} "
                                 "bytes/s",
                                 curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                 transfer.body_bytes - transfer.window_bytes, floor.window_secs, floor.bytes_per_sec));
    }
    std::string text = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text.append(": ").append(trim(error_buffer));
    return Error(ErrorKind::network, std::move(text));
}

// The routes one request tries in order: the system's when it decides,
// otherwise one attempt as configured (nullopt).
std::vector<std::optional<std::string>> routes_for(const ClientConfig& config, const std::string& url) {
    if (!config.system_proxy || config.proxy) return {std::nullopt};
    auto parsed = Url::parse(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return {std::nullopt};
    std::vector<std::optional<std::string>> routes;
    for (auto& route : detail::system_routes_for(*parsed)) routes.emplace_back(std::move(route));
    return routes;
}

// Records libcurl's outcome of a finished request.
void note_outcome(CURL* h, CURLcode code, Transfer& transfer) {
    transfer.code = code;
    curl_off_t connect_time = 0;
    transfer.connected = curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK && connect_time > 0;
}

// Whether an attempt through the proxy `route` failed because the proxy
// could not be reached, before anything was sent or received: the next
// route may then be tried.
bool proxy_unreachable(const std::optional<std::string>& route, const Transfer& transfer) {
    if (!route || route->empty() || transfer.cancelled || transfer.response.status != 0 || transfer.body_bytes > 0)
        return false;
    switch (transfer.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return true;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK: return transfer.timed_out && !transfer.connected;
    default: return false;
    }
}

// Runs one hop. On success `transfer.redirecting` tells whether to follow.
StreamOutcome run_hop(const ClientConfig& config, const std::string& url, const Headers& extra_headers,
                      Transfer& transfer, std::string& next_url, const std::optional<std::string>& route) {
    StreamOutcome outcome;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    auto easy = make_easy(config, url, transfer, error_buffer.data(), route ? &*route : nullptr);
    if (!easy) {
        outcome.error = easy.error();
        return outcome;
    }
    Slist headers;
    for (const auto& [name, value] : extra_headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!detail::slist_append(headers, line.c_str())) {
            outcome.error = Error("Out of memory");
            return outcome;
        }
    }
    if (headers) curl_easy_setopt(easy->get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy->get(), CURLOPT_HTTPGET, 1L);

    CURLcode code = curl_easy_perform(easy->get());
    note_outcome(easy->get(), code, transfer);
    if (transfer.head_done || transfer.stopped_by_head) outcome.response = transfer.response;
    if (transfer.stopped_by_head) return outcome;
    if (transfer.body_left) {
        outcome.body_left = true;
        return outcome;
    }
    if (transfer.chunk_error) {
        outcome.error = transfer.chunk_error;
        return outcome;
    }
    if (code != CURLE_OK) {
        outcome.error = transfer_error(code, error_buffer.data(), transfer);
        return outcome;
    }
    if (transfer.redirecting) {
        char* location = nullptr;
        curl_easy_getinfo(easy->get(), CURLINFO_REDIRECT_URL, &location);
        if (!location) {
            outcome.error = Error("Invalid redirect location");
            return outcome;
        }
        next_url = location;
    }
    return outcome;
}

std::string random_boundary() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        static std::atomic<unsigned> counter{0};
        auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::snprintf(reinterpret_cast<char*>(bytes.data()), bytes.size(), "%llx", seed + counter++);
    }
    std::string out = "------------------------";
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A name or file name inside a quoted Content-Disposition parameter: '"', CR
// and LF percent-encoded, as browsers do.
std::string quote_param(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::string encode_form(const std::vector<FormPart>& parts, const std::string& boundary) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quote_param(part.name) + "\"";
        if (part.filename) body += "; filename=\"" + quote_param(*part.filename) + "\"";
        body += "\r\n\r\n";
        body += part.value;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

static Result<std::shared_ptr<detail::CurlShare>> new_share() { return detail::CurlShare::create(); }

Result<HttpClient> HttpClient::plain() {
    auto share = new_share();
    if (!share) return std::unexpected(share.error());
    auto config = std::make_shared<ClientConfig>();
    config->share = std::move(*share);
    config->system_proxy = !detail::proxy_variable_set();
    return HttpClient(std::move(config));
}

Result<HttpClient> HttpClient::without_proxies() {
    auto share = new_share();
    if (!share) return std::unexpected(share.error());
    auto config = std::make_shared<ClientConfig>();
    config->share = std::move(*share);
    config->no_proxy = true;
    return HttpClient(std::move(config));
}

Result<HttpClient> create_http_client(std::optional<std::uint64_t> timeout_secs) {
    auto proxy = detail::choose_proxy();
    if (!proxy) return std::unexpected(proxy.error());
    auto share = new_share();
    if (!share) return std::unexpected(share.error());
    auto config = std::make_shared<ClientConfig>();
    config->user_agent = std::string(USER_AGENT);
    config->timeout_secs = timeout_secs.value_or(30);
    config->system_proxy = !*proxy && !detail::proxy_variable_set();
    config->proxy = std::move(*proxy);
    config->share = std::move(*share);
    return HttpClient(std::move(config));
}

HttpClient HttpClient::with_rate_floor(std::optional<RateFloor> floor) const {
    auto config = std::make_shared<ClientConfig>(*config_);
    config->rate_floor = floor;
    return HttpClient(std::move(config));
}

HttpClient HttpClient::with_timeout(std::optional<std::uint64_t> timeout_secs) const {
    auto config = std::make_shared<ClientConfig>(*config_);
    config->timeout_secs = timeout_secs;
    return HttpClient(std::move(config));
}

StreamOutcome HttpClient::stream_get(const std::string& url, const Headers& extra_headers, const HeadFn& on_head,
                                     const ChunkFn& on_chunk, std::stop_token stop) const {
    const BodyFn read = [&on_chunk](std::string_view chunk) -> Result<BodyNext> {
        if (auto ok = on_chunk(chunk); !ok) return std::unexpected(ok.error());
        return BodyNext::more;
    };
    return stream_body(url, extra_headers, on_head, read, std::move(stop));
}

StreamOutcome HttpClient::stream_body(const std::string& url, const Headers& extra_headers, const HeadFn& on_head,
                                      const BodyFn& on_chunk, std::stop_token stop) const {
    std::string current = url;
    for (long hops = 0;; ++hops) {
        const auto routes = routes_for(*config_, current);
        Transfer transfer;
        std::string next;
        StreamOutcome outcome;
        for (std::size_t r = 0; r < routes.size(); ++r) {
            transfer = Transfer{};
            transfer.stop = stop;
            transfer.on_head = &on_head;
            transfer.on_chunk = &on_chunk;
            outcome = run_hop(*config_, current, extra_headers, transfer, next, routes[r]);
            if (!outcome.error || r + 1 == routes.size() || !proxy_unreachable(routes[r], transfer)) break;
            detail::log_route_unreachable(*Url::parse(current), *routes[r], outcome.error->message, *routes[r + 1]);
        }
        if (outcome.error || !transfer.redirecting) return outcome;
        // The next hop's scheme is checked here, so that the refusal says why
        // (libcurl would only say "Unsupported protocol").
        if (auto next_url = Url::parse(next);
            !next_url || (next_url->scheme() != "http" && next_url->scheme() != "https")) {
            outcome.error = Error(
                ErrorKind::refused_input,
                next_url ? fmt::format("redirect from {} to {} refused: the scheme {}: is not http or https", current,
                                       next, next_url->scheme())
                         : fmt::format("redirect from {} to {} refused: {}", current, next, next_url.error().message));
            return outcome;
        }
        if (hops == MAX_REDIRECTS) {
            outcome.error =
                Error(ErrorKind::network, fmt::format("{}: Maximum ({}) redirects followed",
                                                      curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), MAX_REDIRECTS));
            return outcome;
        }
        current = std::move(next);
    }
}

Result<Response> HttpClient::get(const std::string& url, const Headers& extra_headers, std::stop_token stop) const {
    std::string body;
    auto outcome = stream_get(
        url, extra_headers, [](const Response&) { return true; },
        [&body](std::string_view chunk) -> Result<> {
            body.append(chunk);
            return {};
        },
        std::move(stop));
    if (outcome.error) return std::unexpected(*outcome.error);
    if (!outcome.response) return fail("No response");
    Response response = std::move(*outcome.response);
    response.body = std::move(body);
    return response;
}

// One attempt of post_form() on `route`.
static Result<Response> post_form_once(const ClientConfig& config, const std::string& url, const std::string& body,
                                       const std::string& boundary, Transfer& transfer,
                                       const std::optional<std::string>& route) {
    std::string received;
    transfer.collect = &received;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    auto easy = make_easy(config, url, transfer, error_buffer.data(), route ? &*route : nullptr);
    if (!easy) return std::unexpected(easy.error());
    Slist headers;
    std::string content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
    if (!detail::slist_append(headers, content_type.c_str()) || !detail::slist_append(headers, "Expect:"))
        return fail("Out of memory");
    CURL* h = easy->get();
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // POST redirects are left to libcurl (303/302/301 continue as GET).
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    CURLcode code = curl_easy_perform(h);
    note_outcome(h, code, transfer);
    if (code != CURLE_OK) return std::unexpected(transfer_error(code, error_buffer.data(), transfer));
    Response response = std::move(transfer.response);
    response.body = std::move(received);
    return response;
}

Result<Response> HttpClient::post_form(const std::string& url, const std::vector<FormPart>& parts) const {
    const std::string boundary = random_boundary();
    const std::string body = encode_form(parts, boundary);
    const auto routes = routes_for(*config_, url);
    for (std::size_t r = 0;; ++r) {
        Transfer transfer;
        auto response = post_form_once(*config_, url, body, boundary, transfer, routes[r]);
        if (response || r + 1 == routes.size() || !proxy_unreachable(routes[r], transfer)) return response;
        detail::log_route_unreachable(*Url::parse(url), *routes[r], response.error().message, *routes[r + 1]);
    }
}

Result<HttpClient> HttpClient::also_trusting(const std::filesystem::path& ca_file) const {
    auto certs = read_pem_certificates(ca_file);
    if (!certs) return std::unexpected(certs.error());
    // A pool of its own: connections and TLS sessions verified against other
    // roots are never handed to a client that does not trust them.
    auto share = detail::CurlShare::create();
    if (!share) return std::unexpected(share.error());
    auto config = std::make_shared<ClientConfig>(*config_);
    config->share = std::move(*share);
    config->extra_roots.insert(config->extra_roots.end(), certs->begin(), certs->end());
    return HttpClient(std::move(config));
}

}  // namespace larkwell::net
