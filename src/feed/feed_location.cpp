/*
 * Works out where a run's feed comes from and how it is read. get_feed_url_from_env layers the
 * environment, the command line and a shipped file; is_online_feed picks the mode from the text
 * alone; config_server_url builds the configuration-server address.
 */
#include "feed/feed_location.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"
#include "feed/feed_document.h"
#include "system/platform.h"

namespace larkwell::feed {

namespace fs = std::filesystem;

std::optional<std::string> get_feed_url_from_env(const FeedFlag& command_line) {
    std::string candidate;

    if (const char* value = std::getenv("FEED_URL"); value != nullptr && is_valid_utf8(value)) {
        log::info(log::MAIN, "get feed url from env: {}", value);
        candidate = value;
    }

    log::info(log::MAIN, "args: {}", log::quoted_list(command_line.args));
    // The flag replaces FEED_URL even when its value is empty, which then leaves the shipped file
    // to decide.
    if (command_line.url) candidate = *command_line.url;

    if (candidate.empty()) {
        if (const auto bundle_dir = sys::get_app_bundle_dir()) {
            const fs::path local = *bundle_dir / LOCAL_FEED_PATH;
            std::error_code ec;
            // Any entry counts, a folder too; a failing status query is "absent".
            const bool exists = fs::exists(local, ec) && !ec;
            log::info(log::MAIN, "check local yml path: {}, exist {}", local.string(), exists);
            if (exists) candidate = local.string();
        }
    }

    if (candidate.empty()) return std::nullopt;
    if (candidate.ends_with('/')) candidate += DEFAULT_FEED_FILE_NAME;
    return candidate;
}

bool is_online_feed(std::string_view location) { return location.size() >= 4 && location.starts_with("http"); }

std::string config_server_url(const Settings& settings, std::string_view business, std::string_view product,
                              std::string_view brand) {
    return fmt::format("{}/config/mac/{}/{}/{}/latest-mac.yml", settings.config_origin, business, product, brand);
}

}  // namespace larkwell::feed
