// Where the feed is: the override from the command line, the environment or a
// feed file shipped beside the installer; the online/offline mode rule; and the
// configuration-server URL that backs up every online feed.
//
// Thread: callable from any thread. get_feed_url_from_env reads the process
// environment and the file system afresh on every call (the command line was
// read once, at start-up); it never fails (an unusable source is skipped) and
// makes no network request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command_line.h"
#include "core/settings.h"

namespace larkwell::feed {

// The local feed file, relative to the folder holding the installer bundle.
inline constexpr std::string_view LOCAL_FEED_PATH = "application/latest-mac.yml";
// Appended to a location that ends with "/".
inline constexpr std::string_view DEFAULT_FEED_FILE_NAME = "latest-mac.yml";

// The feed location that replaces the user interface's feed URL, strongest
// source first: the "--feed-url" value, the FEED_URL variable (valid UTF-8
// only), the local feed file if anything exists there. nullopt when none gives
// a non-empty location. Logs under "larkwell": "get feed url from env: {}",
// "args: {}" (the arguments the command line carried), "check local yml path:
// {}, exist {}".
// `command_line`: what the process entry parsed from its arguments.
std::optional<std::string> get_feed_url_from_env(const FeedFlag& command_line);

// Online mode: at least 4 bytes and begins with lower-case "http". Everything
// else, the empty text included, is a local file path (offline mode).
bool is_online_feed(std::string_view location);

// settings.config_origin + "/config/mac/{business}/{product}/{brand}/latest-mac.yml",
// the three values inserted as they are (no escaping).
std::string config_server_url(const Settings& settings, std::string_view business, std::string_view product,
                              std::string_view brand);

}  // namespace larkwell::feed
