// The table of replayed and fresh feeds that the parser's tests and the
// installer-process tests both run, in a build setting with feed keys and in
// one without, against the minimum release REPLAY_MIN_RELEASE.
// Thread: plain values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "feed/feed_freshness.h"

namespace larkwell::replay_test {

inline constexpr const char* REPLAY_MIN_RELEASE = "1.4";

struct ReplayCase {
    std::string name;
    std::string version;
    std::optional<std::string> expires;  // nullopt: the feed has no `expires`
    // The refusal's kind in each setting; nullopt: the feed is accepted.
    std::optional<ErrorKind> unkeyed;
    std::optional<ErrorKind> keyed;
    std::string message;  // the refusal's text, in whichever setting refuses
};

// Times relative to `now`, the moment the cases are made.
inline std::vector<ReplayCase> replay_cases(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto at = [&](system_clock::duration offset) {
        return feed::format_utc_time(floor<milliseconds>(now + offset));
    };
    const std::string expired = at(-hours(48));
    const auto outdated = ErrorKind::feed_outdated;
    const auto refused_expiry = ErrorKind::feed_expired;
    return {
        {"older than the minimum", "1.3.9", std::nullopt, outdated, outdated,
         "The feed's release 1.3.9 is older than 1.4, the oldest release this installer accepts"},
        {"equal to the minimum, missing parts counted as 0", "1.4.0", std::nullopt, std::nullopt, std::nullopt, ""},
        {"newer, compared as numbers", "1.10", std::nullopt, std::nullopt, std::nullopt, ""},
        {"unparsable version", "1.4-beta", std::nullopt, outdated, outdated,
         "The feed's release \"1.4-beta\" is not a version this installer can compare with 1.4"},
        {"expired two days ago", "1.4.1", expired, std::nullopt, refused_expiry, "The feed expired on " + expired},
        {"expired within the one-day skew", "1.4.1", at(-hours(12)), std::nullopt, std::nullopt, ""},
        {"not yet expired", "1.4.1", at(days(30)), std::nullopt, std::nullopt, ""},
        {"unparsable expires", "1.4.1", "2027-01-31 00:00:00", std::nullopt, refused_expiry,
         "The feed's expiry \"2027-01-31 00:00:00\" is not a UTC time such as 2027-01-31T00:00:00.000Z"},
        {"without expires", "1.5", std::nullopt, std::nullopt, std::nullopt, ""},
    };
}

// The feed text's first lines: `version` and, if any, `expires`.
inline std::string replay_feed_head(const ReplayCase& c) {
    std::string head = "version: " + c.version + "\n";
    if (c.expires) head += "expires: '" + *c.expires + "'\n";
    return head;
}

}  // namespace larkwell::replay_test
