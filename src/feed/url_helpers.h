// Turning the locations written in a feed into usable ones: absolute URLs for
// online feeds, file names for local feeds. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"
#include "net/url.h"

namespace larkwell::feed {

// Makes a feed entry's url absolute against the feed's URL:
//   - a reference whose first four bytes are "http" is returned unchanged;
//   - otherwise one leading "/" is dropped (so "/App.zip" is relative to the
//     feed's directory, "//cdn/App.zip" to the host's root), and the rest is
//     resolved against `base` and serialised (normalised, percent-encoded).
// A reference that does not resolve is an error ("Invalid URL: ..."); the feed
// parser treats it as a failure of the feed.
Result<std::string> convert_to_absolute_url(const net::Url& base, std::string_view reference);

// The last non-empty segment of the serialised path of an absolute URL
// ("https://h/dl/App.zip?x" -> "App.zip", "https://h/dl/" -> "dl"), still
// percent-encoded and in its own letter case. nullopt for a text that is not
// an absolute URL or whose path has no non-empty segment.
std::optional<std::string> get_filename_from_url(std::string_view url);

// The base for feeds that have neither a parseable feed URL nor a fallback:
// `settings.dummy_base_url` parsed. An error if the build's value does not parse.
Result<net::Url> dummy_base_url(const Settings& settings);

}  // namespace larkwell::feed
