// Obtaining a feed: from a URL (with one fallback URL) or from a local file,
// read and turned into a typed Release whose locations are resolved:
// - the application archive (files[0]) and every component have an absolute
//   URL (online feed) or a path beside the feed file (local feed);
// - entries of `files` after the first are not used.
// The log line "parse {} finish, verison {}, component count {}" counts the
// components and the application archive.
// The settings are the run's (limits, keys, the dummy base URL); nothing here
// reads the build's own.
//
// Log records are written at info level under "larkwell::parser". Nothing is
// cached here: the installation run keeps what it fetched (see run_context.h).
//
// A build with feed public keys (settings.feed_public_keys) uses a feed only
// when its detached signature verifies (feed/feed_signature.h): the online
// feed's location + ".sig", the file beside a local feed + ".sig". A build
// without keys never asks for a signature.
// Every feed read, online or local, is then checked against replays
// (feed/feed_freshness.h): a release older than settings.min_release_version
// is refused, and in a signed build a feed past its `expires`. A refusal is
// final: the fallback is not asked (it is asked only when no feed arrived).
//
// Errors carry the kind feed (no response, unreadable document or local
// file, unusable locations), network for a body that could not be read,
// feed_signature for a signature that is missing or does not match,
// feed_outdated and feed_expired for the replay checks, and cancelled after a
// stop request.
// Thread: every function may be called from any thread; parse_yml and
// get_url_response block for their requests, parse_yml_from_file for its read.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/settings.h"
#include "feed/records.h"
#include "feed/release.h"
#include "net/http_client.h"

namespace larkwell::feed {

// What one GET produced once a response arrived: the response with its whole
// body, and the error that ended the body early, if one did.
struct UrlResponse {
    net::Response response;
    std::optional<Error> body_error;
};

// GET `url` with `client`, at most two attempts without delay. The first
// response that arrives is returned whatever its status. An attempt that ends
// without a response is logged as "{n} / 2, get {url} error {text}"; nullopt
// after two such attempts.
// A body longer than `max_bytes` ends the transfer there with the body error
// "the feed at <url> is larger than the limit of <max_bytes> bytes".
std::optional<UrlResponse> get_url_response(const net::HttpClient& client, const std::string& url, std::stop_token stop,
                                            std::uint64_t max_bytes);

// Fetches, decodes (byte-order mark, else the Content-Type charset, else
// UTF-8), reads and normalises the feed at `feed_url`; `fallback_url` (empty:
// none) is asked only when `feed_url` gave no response at all. Relative urls
// resolve against `base_url` (empty: `feed_url`) whenever it parses, whichever
// URL answered (configuration servers publish their copy for that rule),
// else against `fallback_url` when it is not empty, else against
// settings.dummy_base_url. A body is read up to
// settings.max_feed_bytes.
// In a signed build, a feed whose signature fails counts as no response: the
// fallback is asked, and must verify too. A body that broke off still fails
// without the fallback, as in an unsigned build.
// Errors: "get yml info failure" when no response came; the first signature
// failure when no feed verified; the transfer error of a body read; the
// document reader's error (an error page is read as a feed; in a signed build
// it has no signature and leads to the fallback).
Result<Release> parse_yml(const net::HttpClient& client, const std::string& feed_url, const std::string& fallback_url,
                          const Settings& settings, std::stop_token stop = {}, const std::string& base_url = {});

// Reads the local feed file at `path` (UTF-8). Every url becomes the feed
// file's directory (the parent of `path`, taken literally) joined with the
// last segment of the url's path.
// In a signed build the file `path` + ".sig" must verify it; there is no
// fallback.
// Errors: the empty path; the I/O error (missing file, no permission, invalid
// UTF-8); the signature failure; the document reader's error; a url that is
// not an absolute URL ending in a file name.
// A file longer than settings.max_feed_bytes is refused before it is read whole.
Result<Release> parse_yml_from_file(const std::filesystem::path& path, const Settings& settings);

}  // namespace larkwell::feed
