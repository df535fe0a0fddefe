// Obtaining a feed: from a URL (with one fallback URL and a process-wide
// cache) or from a local file, read into a Config and normalised:
// - files[0].url and every componments url are absolute URLs (online feed) or
//   paths beside the feed file (local feed);
// - a component of role "installer" is appended last: version = the feed's
//   version, url = files[0].url, md5 = files[0].sha512, size = files[0].size;
// - entries of `files` after the first are carried along unchanged.
//
// Log records are written at info level under "larkwell::parser".
//
// CONFIG_MAP: the normalised feeds fetched by parse_yml, by the exact feed URL
// text it was given. Guarded by one mutex held only while copying into or out
// of the map (never across a request); entries are replaced, never removed.
//
// Thread: every function may be called from any thread; parse_yml and
// get_url_response block for their requests, parse_yml_from_file for its read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/settings.h"
#include "feed/records.h"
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
std::optional<UrlResponse> get_url_response(const net::HttpClient& client, const std::string& url);

// Fetches, decodes (byte-order mark, else the Content-Type charset, else
// UTF-8), reads and normalises the feed at `feed_url`; `fallback_url` (empty:
// none) is asked only when `feed_url` gave no response at all. Relative urls
// resolve against `feed_url` if it parses, else `fallback_url` if non-empty,
// else settings.dummy_base_url. On success the result is stored in CONFIG_MAP
// under `feed_url`.
// Errors: "get yml info failure" when no response came; the transfer error of
// a body read; the document reader's error (an error page is read as a feed).
Result<Config> parse_yml(const net::HttpClient& client, const std::string& feed_url, const std::string& fallback_url,
                         const Settings& settings = build_settings());

// Reads the local feed file at `path` (UTF-8). Every url becomes the feed
// file's directory (the parent of `path`, taken literally) joined with the
// last segment of the url's path. Never touches CONFIG_MAP.
// Errors: the empty path; the I/O error (missing file, no permission, invalid
// UTF-8); the document reader's error; a url that is not an absolute URL
// ending in a file name.
Result<Config> parse_yml_from_file(const std::filesystem::path& path);

// A copy of the CONFIG_MAP entry for exactly `url` (case-sensitive), or nullopt.
std::optional<Config> get_config_from_map(const std::string& url);

// Tests only: empties CONFIG_MAP.
void clear_config_map_for_testing();

}  // namespace larkwell::feed
