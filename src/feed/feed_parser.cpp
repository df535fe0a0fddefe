/*
 * Turns a feed into a Release. Online, parse_yml asks get_verified_response for feed_url and asks
 * for the fallback only when nothing usable arrived; the body is then decoded, parsed and checked
 * for freshness, and its urls are made absolute against the base that choose_base picks. Offline,
 * parse_yml_from_file reads the file, checks its signature over the unchanged bytes, parses it,
 * checks freshness and maps every url to a file beside the feed. Both paths finish through
 * to_release and log_finish.
 */
#include "feed/feed_parser.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "feed/feed_document.h"
#include "feed/feed_freshness.h"
#include "feed/feed_signature.h"
#include "feed/url_helpers.h"
#include "net/encoding.h"
#include "net/url.h"

namespace larkwell::feed {

namespace {

namespace fs = std::filesystem;

// Two tries per URL, with no pause between them; only a try with no response at all is repeated.
constexpr int ATTEMPTS = 2;
constexpr std::string_view NO_RESPONSE = "get yml info failure";

void log_finish(std::string_view source, const Release& release) {
    log::info(log::PARSER, "parse {} finish, verison {}, component count {}", source, release.version,
              release.archive_count());
}

// Relative urls resolve against the feed URL whenever it parses, whichever
// URL answered: configuration servers publish their copy for that rule.
Result<net::Url> choose_base(const std::string& feed_url, const std::string& fallback_url, const Settings& settings) {
    if (auto feed = net::Url::parse(feed_url)) return feed;
    // A fallback that fails to parse ends the choice with its error; the dummy base is used only
    // when there is no fallback.
    if (!fallback_url.empty()) return net::Url::parse(fallback_url);
    return dummy_base_url(settings);
}

// Rewrites the first archive's url and each component's url in place; the first url that cannot be
// made absolute stops the loop, and its error is returned with the earlier entries already
// rewritten.
Result<> normalise_online(Config& config, const net::Url& base) {
    auto archive = convert_to_absolute_url(base, config.files.front().url);
    if (!archive) return std::unexpected(archive.error());
    config.files.front().url = std::move(*archive);
    for (Component& component : config.componments) {
        auto url = convert_to_absolute_url(base, component.url);
        if (!url) return std::unexpected(url.error());
        component.url = std::move(*url);
    }
    return {};
}

// The path beside the feed file that a local feed's url names.
Result<std::string> local_path(const fs::path& dir, const std::string& url, std::string_view field) {
    const auto name = get_filename_from_url(url);
    if (!name || *name == "." || *name == "..")
        return fail(
            fmt::format("{} \"{}\" of the local feed is not an absolute URL ending in a file name", field, url));
    return (dir / *name).string();
}

Result<std::string> read_utf8_file(const fs::path& path, std::uint64_t max_bytes) {
    auto text = read_file(path, static_cast<std::size_t>(max_bytes));
    if (!text) return fail(ErrorKind::feed, text.error().message);
    if (!is_valid_utf8(*text))
        return fail(ErrorKind::feed, fmt::format("stream did not contain valid UTF-8: {}", path.string()));
    return text;
}

// get_url_response, and in a signed build (non-empty `keys`) the signature of
// what arrived: a feed whose signature fails counts as no response, so the
// fallback may still answer; the first such failure is kept in `refusal`.
std::optional<UrlResponse> get_verified_response(const net::HttpClient& client, const std::string& url,
                                                 std::span<const PublicKey> keys, std::optional<Error>& refusal,
                                                 std::stop_token stop, std::uint64_t max_bytes) {
    auto answer = get_url_response(client, url, stop, max_bytes);
    // Passed through untouched: no response, an unsigned build, or a body that broke off, whose
    // error parse_yml returns later without asking the fallback.
    if (!answer || keys.empty() || answer->body_error) return answer;
    auto verified = verify_online_feed(client, url, answer->response.body, keys, stop);
    if (verified) return answer;
    // Only a signature error is kept; any other failure of the .sig fetch, a cancellation
    // included, simply counts as no response.
    if (!refusal && verified.error().kind == ErrorKind::feed_signature) refusal = verified.error();
    return std::nullopt;
}

}  // namespace

std::optional<UrlResponse> get_url_response(const net::HttpClient& client, const std::string& url, std::stop_token stop,
                                            std::uint64_t max_bytes) {
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::string body;
        // Every status is accepted, so an error page comes back as a response with its body.
        const net::StreamOutcome outcome = client.stream_get(
            url, {}, [](const net::Response&) { return true; },
            [&body, max_bytes, &url](std::string_view chunk) -> Result<> {
                // Written as a subtraction so that the sum cannot overflow; body never grows past
                // max_bytes, so max_bytes - body.size() cannot wrap.
                if (chunk.size() > max_bytes - body.size())
                    return fail(ErrorKind::refused_input,
                                fmt::format("the feed at {} is larger than the limit of {} bytes", url, max_bytes));
                body.append(chunk);
                return {};
            },
            stop);
        // A response ends the retries even when its body broke off; that error travels in
        // body_error.
        if (outcome.response) {
            UrlResponse answer{.response = *outcome.response, .body_error = outcome.error};
            answer.response.body = std::move(body);
            return answer;
        }
        log::info(log::PARSER, "{} / {}, get {} error {}", attempt, ATTEMPTS, url,
                  outcome.error ? outcome.error->message : std::string("no response"));
        // A stop request skips the second attempt.
        if (stop.stop_requested()) break;
    }
    return std::nullopt;
}

Result<Release> parse_yml(const net::HttpClient& client, const std::string& feed_url, const std::string& fallback_url,
                          const Settings& settings, std::stop_token stop, const std::string& base_url) {
    log::info(log::PARSER, "start get feed info from {}", feed_url);
    // An unusable key setting fails before any request is made.
    auto keys = feed_keys(settings);
    if (!keys) return std::unexpected(keys.error());
    std::optional<Error> refusal;
    // The first signature refusal, when one was kept, is reported instead of the generic
    // no-response text.
    const auto no_feed = [&] { return fail(refusal.value_or(Error(ErrorKind::feed, std::string(NO_RESPONSE)))); };
    const std::uint64_t cap = settings.max_feed_bytes;
    auto answer = get_verified_response(client, feed_url, *keys, refusal, stop, cap);
    if (!answer) {
        // Cancellation is checked before the fallback, so a stop does not start another request.
        if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
        if (fallback_url.empty()) return no_feed();
        log::info(log::PARSER, "try to use {}", fallback_url);
        answer = get_verified_response(client, fallback_url, *keys, refusal, stop, cap);
        if (!answer) return no_feed();
    }
    if (answer->body_error) return std::unexpected(*answer->body_error);

    const std::string text =
        net::decode_body(answer->response.body, answer->response.header("Content-Type").value_or(""));
    auto config = parse_feed_document(text);
    if (!config) return fail(ErrorKind::feed, config.error().message);
    // The source logged is feed_url even when the fallback supplied the document.
    if (auto fresh = check_freshness(*config, feed_url, settings, !keys->empty()); !fresh)
        return std::unexpected(fresh.error());

    // A non-empty base_url takes the place of feed_url for resolving; feed_url is still the URL
    // that was fetched.
    auto base = choose_base(base_url.empty() ? feed_url : base_url, fallback_url, settings);
    if (!base) return fail(ErrorKind::feed, base.error().message);
    if (auto ok = normalise_online(*config, *base); !ok) return fail(ErrorKind::feed, ok.error().message);

    Release release = to_release(*config);
    log_finish(feed_url, release);
    return release;
}

Result<Release> parse_yml_from_file(const fs::path& path, const Settings& settings) {
    log::info(log::PARSER, "start get feed info from {}", path.string());
    if (path.empty()) return fail(ErrorKind::feed, "the local feed path is empty");
    // A bare file name has an empty parent, so its urls resolve to bare file names.
    const fs::path dir = path.parent_path();
    auto keys = feed_keys(settings);
    if (!keys) return std::unexpected(keys.error());

    auto text = read_utf8_file(path, settings.max_feed_bytes);
    if (!text) return std::unexpected(text.error());
    // The text is the file's bytes unchanged: that is what was signed.
    if (!keys->empty()) {
        // Verification comes before parsing, so an unsigned or altered file is refused before its
        // content is read as a feed.
        if (auto verified = verify_local_feed(path, *text, *keys); !verified) return std::unexpected(verified.error());
    }
    auto config = parse_feed_document(*text);
    if (!config) return fail(ErrorKind::feed, config.error().message);
    if (auto fresh = check_freshness(*config, path.string(), settings, !keys->empty()); !fresh)
        return std::unexpected(fresh.error());

    // The field name in an error carries the index, such as "componments[2].url".
    for (std::size_t i = 0; i < config->componments.size(); ++i) {
        auto url = local_path(dir, config->componments[i].url, fmt::format("componments[{}].url", i));
        if (!url) return fail(ErrorKind::feed, url.error().message);
        config->componments[i].url = std::move(*url);
    }
    auto archive = local_path(dir, config->files.front().url, "files[0].url");
    if (!archive) return fail(ErrorKind::feed, archive.error().message);
    config->files.front().url = std::move(*archive);

    Release release = to_release(*config);
    log_finish(path.string(), release);
    return release;
}

}  // namespace larkwell::feed
