// HTTP/1.1 message pieces shared by the test server and the test proxy:
// request-head parsing, header lookup, request bodies (Content-Length or
// chunked), reason phrases. Internal to tests/support.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkwell::testing::io {
class Connection;
}

namespace larkwell::testing::wire {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
// Parses "METHOD target VERSION\r\nName: value\r\n...\r\n\r\n".
bool parse_request_head(const std::string& head, std::string& method, std::string& target, std::string& version,
                        HeaderList& headers);
// ("/a/b", "x=1") from "/a/b?x=1".
std::pair<std::string, std::string> split_target(const std::string& target);
// Reads a request body framed by Content-Length or chunked encoding ("" when neither).
std::optional<std::string> read_body(io::Connection& conn, const HeaderList& headers);
std::string reason_phrase(int status);
std::string hex(std::size_t n);

}  // namespace larkwell::testing::wire
