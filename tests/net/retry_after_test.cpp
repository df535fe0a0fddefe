// What a busy server's Retry-After and a file's validators read as.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/retry_after.h"
#include "net/validator.h"

using namespace larkwell;
using namespace std::chrono_literals;

namespace {

// Builds a response that has only a status and headers. Every other member keeps its default, so
// the functions under test can go only by these two.
net::Response answer(long status, net::Headers headers) {
    net::Response response;
    response.status = status;
    response.headers = std::move(headers);
    return response;
}

}  // namespace

TEST(RetryAfter, ReadsSecondsAndDatesOf429And503CappedAtAMinute) {
    // Wed, 16 Dec 2026 12:00:00 GMT
    const auto now = std::chrono::system_clock::from_time_t(1797422400);
    struct Case {
        long status;
        std::optional<std::string> header;
        std::optional<std::chrono::seconds> wait;
    };
    // Several results trace as follows. "3600" and a number too large for any integer both give
    // 60s, so the cap applies instead of a failure. A date an hour after now gives 60s, and a date
    // an hour before gives 0s rather than nothing. The form with a full weekday name and a
    // two-digit year reads like the short form. The spaces around " 30 " are ignored. Status 500
    // or 200 gives nothing even with a valid header.
    const std::vector<Case> cases{
        {503, "1", 1s},
        {429, " 30 ", 30s},
        {503, "3600", 60s},
        {503, "99999999999999999999", 60s},
        {503, "Wed, 16 Dec 2026 12:00:05 GMT", 5s},
        {429, "Wednesday, 16-Dec-26 12:00:20 GMT", 20s},
        {503, "Wed, 16 Dec 2026 13:00:00 GMT", 60s},
        {503, "Wed, 16 Dec 2026 11:00:00 GMT", 0s},
        {503, "-1", std::nullopt},
        {503, "soon", std::nullopt},
        {503, "", std::nullopt},
        {503, std::nullopt, std::nullopt},
        {500, "1", std::nullopt},
        {200, "1", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both traces go onto a failure, so it shows which status and header went wrong.
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.header.value_or("(no header)"));
        net::Headers headers;
        // An empty value is added as a header and still reads as nothing, the same as having no
        // header at all.
        if (c.header) headers.emplace_back("Retry-After", *c.header);
        EXPECT_EQ(net::retry_after(answer(c.status, headers), now), c.wait);
    }
}

TEST(Validator, IsTheStrongETagElseLastModifiedNeverAWeakTag) {
    const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
    struct Case {
        net::Headers headers;
        std::optional<std::string> validator;
    };
    // A weak W/ tag is passed over for Last-Modified and never returned itself. With no date it
    // leaves nothing. A value without quotes is refused outright.
    const std::vector<Case> cases{
        {{{"ETag", "\"abc\""}, {"Last-Modified", date}}, "\"abc\""},
        {{{"ETag", "W/\"abc\""}, {"Last-Modified", date}}, date},
        {{{"ETag", "W/\"abc\""}}, std::nullopt},
        {{{"ETag", "abc"}}, std::nullopt},  // unquoted: not an entity tag
        {{{"Last-Modified", date}}, date},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(net::validator_of(answer(200, c.headers)), c.validator);
    // Compared kind with kind: an ETag is never held against a date.
    const net::Response both = answer(206, {{"ETag", "\"xyz\""}, {"Last-Modified", date}});
    // The stored value chooses the kind. A quoted tag gets the response's ETag even though the two
    // differ, and a date gets its Last-Modified.
    EXPECT_EQ(net::same_kind_validator(both, "\"abc\""), "\"xyz\"");
    EXPECT_EQ(net::same_kind_validator(both, "Mon, 14 Dec 2026 10:00:00 GMT"), date);
    // When the response lacks a validator of the stored kind, the other kind is not offered in its
    // place.
    EXPECT_EQ(net::same_kind_validator(answer(206, {{"Last-Modified", date}}), "\"abc\""), std::nullopt);
}
