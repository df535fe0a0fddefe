// How long a busy server asks to be left alone: the Retry-After header of a
// 429 or 503 answer.
//
// retry_after(response, now) reads the header's delay-seconds ("120") or
// HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT"; the obsolete forms libcurl
// reads too) and gives the wait from `now`, at most MAX_RETRY_AFTER (a server
// cannot hold a download for hours). A date in the past gives 0. Other
// statuses, a missing header or one that does not read give nullopt.
// Thread: pure function.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "net/http_client.h"

namespace larkwell::net {

inline constexpr std::chrono::seconds MAX_RETRY_AFTER{60};

std::optional<std::chrono::seconds> retry_after(const Response& response, std::chrono::system_clock::time_point now);

// The header's value alone (no status check): for tests and callers that
// judged the status already.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace larkwell::net
