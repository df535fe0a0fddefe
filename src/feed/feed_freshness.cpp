/*
 * Decides whether a parsed feed may be installed. check_freshness always runs the minimum-release
 * check, and on a signed build it also runs the expiry check; any refusal is logged with the
 * feed's source. Versions are read as dot-separated unsigned numbers and compared part by part. An
 * expiry must be a strict UTC timestamp ending in Z, with at most nine fraction digits. A failure
 * carries feed_outdated or feed_expired, and format_utc_time writes times back in the same shape
 * with milliseconds.
 */
#include "feed/feed_freshness.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/log.h"

namespace larkwell::feed {

using namespace std::chrono;

namespace {

constexpr std::string_view UTC_EXAMPLE = "2027-01-31T00:00:00.000Z";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` decimal digits at `pos` of `text`.
std::optional<unsigned> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    // Too short a text yields nullopt before any character is read, so callers may probe positions
    // past the end.
    if (pos + count > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // An empty part refuses inputs such as "1..2", ".1" or "1.", and any non-digit refuses
        // "1.2a", so "1.10.0" is the only kind of shape that passes, giving {1, 10, 0}.
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
        std::uint64_t value = 0;
        // A part too large for 64 bits makes from_chars report an error, so the whole version is
        // refused.
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        // A missing part counts as 0, so {2} equals {2, 0, 0}, and {1, 10} is greater than {1, 9}
        // because parts compare as numbers, not text.
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

std::optional<sys_time<nanoseconds>> parse_utc_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS, then .F{1,9} or nothing, then Z.
    const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The digit checks above require at least 19 characters, so these separator indexes stay in
    // range.
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        std::int64_t scale = 1'000'000'000;
        while (pos < text.size() && is_digit(text[pos])) {
            if (++count > 9) return std::nullopt;
            scale /= 10;
            // Each digit is worth a tenth of the one before it. ".5" gives 500,000,000 ns, and
            // ".123" gives 123,000,000 ns.
            fraction += nanoseconds((text[pos] - '0') * scale);
            ++pos;
        }
        if (count == 0) return std::nullopt;
    }
    // Exactly one character may remain after the seconds or the fraction, and it must be Z, so
    // offsets and trailing text are refused.
    if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
    const year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                              std::chrono::day(*day)};
    // date.ok() refuses days such as February 30, and a leap second written as 60 is refused.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
}

std::string format_utc_time(sys_time<milliseconds> time) {
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    // Flooring to days keeps the time of day non-negative even before the epoch; milliseconds give
    // three subsecond digits.
    const hh_mm_ss clock(time - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

Result<> check_min_release(std::string_view feed_version, std::string_view min_release_version) {
    // An empty setting means no minimum is enforced.
    if (min_release_version.empty()) return {};
    const auto minimum = parse_dotted_version(min_release_version);
    if (!minimum)
        return fail(ErrorKind::feed_outdated,
                    fmt::format("The oldest release this installer accepts, \"{}\", is not a version of dotted numbers",
                                min_release_version));
    const auto version = parse_dotted_version(feed_version);
    if (!version)
        return fail(ErrorKind::feed_outdated,
                    fmt::format("The feed's release \"{}\" is not a version this installer can compare with {}",
                                feed_version, min_release_version));
    // Only a strictly older release is refused, so "2.0" passes a minimum of "2".
    if (compare_versions(*version, *minimum) < 0)
        return fail(ErrorKind::feed_outdated,
                    fmt::format("The feed's release {} is older than {}, the oldest release this installer accepts",
                                feed_version, min_release_version));
    return {};
}

Result<> check_expiry(const std::optional<std::string>& expires, system_clock::time_point now) {
    if (!expires) return {};
    const auto end = parse_utc_time(*expires);
    if (!end)
        return fail(ErrorKind::feed_expired,
                    fmt::format("The feed's expiry \"{}\" is not a UTC time such as {}", *expires, UTC_EXAMPLE));
    // A time exactly at the expiry plus EXPIRY_SKEW is still accepted; only a later one fails.
    if (now > *end + EXPIRY_SKEW) return fail(ErrorKind::feed_expired, fmt::format("The feed expired on {}", *expires));
    return {};
}

Result<> check_freshness(const Config& config, std::string_view source, const Settings& settings, bool signed_build,
                         system_clock::time_point now) {
    // The expiry check runs only when the release check passed, so at most one error is logged.
    auto ok = check_min_release(config.version, settings.min_release_version);
    // An unsigned build has nothing that ties `expires` to the release team.
    if (ok && signed_build) ok = check_expiry(config.expires, now);
    if (!ok) log::error(log::PARSER, "feed refused: {}: {}", source, ok.error().message);
    return ok;
}

}  // namespace larkwell::feed
