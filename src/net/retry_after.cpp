/*
 * Turns a Retry-After value into a wait capped at MAX_RETRY_AFTER. A value of digits only is a
 * number of seconds; anything else is given to libcurl's date parser and measured from the
 * caller's `now`. retry_after() applies this only to 429 and 503 answers, and to the first
 * Retry-After header found.
 */
#include "net/retry_after.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "core/text.h"

namespace larkwell::net {

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    // Surrounding whitespace is ignored, so " 120 " reads as 120 seconds.
    value = trim(value);
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Digits only: seconds. Longer than any cap is the cap.
        if (value.size() > 6) return MAX_RETRY_AFTER;
        const auto seconds = parse_integer<std::uint64_t>(value);
        if (!seconds) return std::nullopt;
        return std::min(std::chrono::seconds(static_cast<std::int64_t>(*seconds)), MAX_RETRY_AFTER);
    }
    const std::string text(value);
    const time_t at = curl_getdate(text.c_str(), nullptr);
    // curl_getdate returns -1 for text it cannot read as a date.
    if (at == static_cast<time_t>(-1)) return std::nullopt;
    const auto wait =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
    // A date at or before `now` gives 0, never a negative wait.
    if (wait.count() <= 0) return std::chrono::seconds(0);
    return std::min(wait, MAX_RETRY_AFTER);
}

std::optional<std::chrono::seconds> retry_after(const Response& response, std::chrono::system_clock::time_point now) {
    if (response.status != 429 && response.status != 503) return std::nullopt;
    const auto value = response.header("Retry-After");
    if (!value) return std::nullopt;
    return parse_retry_after(*value, now);
}

}  // namespace larkwell::net
