// Feeds that cannot be replayed: a genuine signature proves who wrote a feed,
// not when. A host that keeps an older signed feed could hand it out again and
// make the installer go back to that release; two checks close that.
//
// - Minimum release (Settings::min_release_version, any build): a feed whose
//   `version` is lower, compared as dotted numbers (missing parts are 0), is
//   refused; so is a `version` that is not dotted numbers, since it cannot be
//   compared. An empty setting accepts every release.
// - Expiry (signed builds only: Settings::feed_public_keys has keys): a feed
//   whose `expires` lies more than EXPIRY_SKEW in the past is refused; so is an
//   `expires` that is not an ISO 8601 UTC time. A feed without `expires` never
//   expires. An unsigned build reads the key and ignores it: whoever can
//   change its feed can change that key too.
//
// Both run on the document as read, before any location is resolved and
// before anything is downloaded or written.
//
// Errors: ErrorKind::feed_outdated ("The feed's release {v} is older than
// {min}, ..."; an unusable version or minimum setting) and
// ErrorKind::feed_expired ("The feed expired on {expires}"; an unusable
// `expires`). Each refusal is logged at error level under "larkwell::parser"
// as "feed refused: {source}: {text}"; the user sees the text.
// Thread: pure functions apart from the log; callable from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "feed/records.h"

namespace larkwell::feed {

// How far a clock may run ahead of the release host's and still accept a feed
// its team deems current.
inline constexpr std::chrono::hours EXPIRY_SKEW{24};

// "1.10.2" -> {1, 10, 2}. nullopt for anything else: an empty text, an empty
// part ("1..2", "1."), a sign, a letter or suffix ("v1", "1.2-beta"), a part
// beyond 64 bits. Leading zeros are allowed ("01" is 1).
std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text);

// Compares two parsed versions; the shorter is padded with zeros (1.2 == 1.2.0).
std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// "2027-01-31T00:00:00.000Z" (the form `releaseDate` has): date, 'T', time to
// the second, an optional fraction of 1 to 9 digits, and 'Z'. nullopt for any
// other form, an impossible date or time, or an offset other than Z.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_utc_time(std::string_view text);

// The same form with milliseconds, as the feed generator writes it.
std::string format_utc_time(std::chrono::sys_time<std::chrono::milliseconds> time);

// The minimum-release check alone (no log).
Result<> check_min_release(std::string_view feed_version, std::string_view min_release_version);

// The expiry check alone (no log): `expires` against `now`.
Result<> check_expiry(const std::optional<std::string>& expires, std::chrono::system_clock::time_point now);

// Both checks as a build applies them to a feed read from `source` (its URL
// or path), logging a refusal: the minimum of `settings`, and the expiry when
// `signed_build` (the build has feed keys; feed_keys() of feed_signature.h).
Result<> check_freshness(const Config& config, std::string_view source, const Settings& settings, bool signed_build,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace larkwell::feed
