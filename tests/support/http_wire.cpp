/*
 * Parses HTTP/1.1 request heads, request targets and request bodies for the test servers, and
 * supplies reason phrases and hex numbers for writing responses. parse_request_head splits a head
 * into its request line and a HeaderList, and find_header looks names up in that list. read_body
 * then uses the framing headers to pull the body from an io::Connection. That connection's buffer
 * still holds whatever followed the head.
 */
#include "support/http_wire.h"

#include <cstdio>
#include <sstream>

#include "core/ascii.h"
#include "core/text.h"
#include "support/socket_io.h"

namespace larkwell::testing::wire {

// Compares names with iequals and returns the first match, so a repeated header yields its
// earliest value.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

bool parse_request_head(const std::string& head, std::string& method, std::string& target, std::string& version,
                        HeaderList& headers) {
    std::size_t pos = head.find("\r\n");
    if (pos == std::string::npos) return false;
    std::istringstream line(head.substr(0, pos));
    // The request line must split on whitespace into at least three words; a fourth word is
    // ignored.
    if (!(line >> method >> target >> version)) return false;
    pos += 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        // A missing CRLF or an empty line (the head's terminator) ends the header scan without
        // failing.
        if (end == std::string::npos || end == pos) break;
        std::string_view h(head.data() + pos, end - pos);
        auto colon = h.find(':');
        // Lines without a colon are skipped; names are kept as sent, values are trimmed.
        if (colon != std::string_view::npos)
            headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
        pos = end + 2;
    }
    return true;
}

std::pair<std::string, std::string> split_target(const std::string& target) {
    std::string path = target;
    // Absolute form (through a proxy): drop scheme and authority.
    if (auto scheme = path.find("://"); scheme != std::string::npos && path.front() != '/') {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    auto q = path.find('?');
    if (q == std::string::npos) return {path, ""};
    return {path.substr(0, q), path.substr(q + 1)};
}

std::optional<std::string> read_body(io::Connection& conn, const HeaderList& headers) {
    if (auto te = find_header(headers, "Transfer-Encoding");
        te && to_ascii_lower(*te).find("chunked") != std::string::npos) {
        std::string body;
        for (;;) {
            auto size_line = conn.read_line();
            if (!size_line) return std::nullopt;
            // stoul reads the leading hex digits, so "1a;ext" gives 26; a line with no digits
            // throws.
            std::size_t n = std::stoul(*size_line, nullptr, 16);
            if (n == 0) {
                // A size of 0 ends the body; trailer lines are read and dropped until the empty
                // line.
                for (;;) {  // trailers up to the empty line
                    auto t = conn.read_line();
                    if (!t) return std::nullopt;
                    if (t->empty()) return body;
                }
            }
            // Each chunk is followed by CRLF, so n + 2 bytes are read and only the first n are
            // kept.
            auto data = conn.read_exact(n + 2);
            if (!data) return std::nullopt;
            body.append(*data, 0, n);
        }
    }
    // Transfer-Encoding chunked is checked first and wins over Content-Length.
    if (auto cl = find_header(headers, "Content-Length")) {
        std::size_t n = std::stoul(*cl);
        return conn.read_exact(n);
    }
    return std::string();
}

std::string reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any status not listed gets the generic phrase "Status".
    default: return "Status";
    }
}

std::string hex(std::size_t n) {
    char buf[32];
    // Lower-case hex without a prefix: 255 gives "ff", 0 gives "0".
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

}  // namespace larkwell::testing::wire
