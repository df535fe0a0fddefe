#include "feed/feed_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "feed/feed_document.h"
#include "feed/url_helpers.h"
#include "net/encoding.h"
#include "net/url.h"

namespace larkwell::feed {

namespace {

namespace fs = std::filesystem;

constexpr int ATTEMPTS = 2;
constexpr std::string_view NO_RESPONSE = "get yml info failure";
constexpr std::string_view INSTALLER_ROLE = "installer";

struct ConfigCache {
    std::mutex mutex;
    std::map<std::string, Config> entries;
};

ConfigCache& config_map() {
    static ConfigCache CONFIG_MAP;
    return CONFIG_MAP;
}

void store_in_config_map(const std::string& url, const Config& config) {
    Config copy = config;  // copied outside the lock
    ConfigCache& cache = config_map();
    const std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(url, std::move(copy));
}

void append_installer(Config& config) {
    const FileEntry& archive = config.files.front();
    config.componments.push_back(Component{.role = std::string(INSTALLER_ROLE),
                                           .version = config.version,
                                           .url = archive.url,
                                           .md5 = archive.sha512,
                                           .size = archive.size});
}

void log_finish(std::string_view source, const Config& config) {
    log::info(log::PARSER, "parse {} finish, verison {}, component count {}", source, config.version,
              config.componments.size());
}

Result<net::Url> choose_base(const std::string& feed_url, const std::string& fallback_url,
                             const Settings& settings) {
    if (auto feed = net::Url::parse(feed_url)) return feed;
    if (!fallback_url.empty()) return net::Url::parse(fallback_url);
    return dummy_base_url(settings);
}

Result<> normalise_online(Config& config, const net::Url& base) {
    auto archive = convert_to_absolute_url(base, config.files.front().url);
    if (!archive) return std::unexpected(archive.error());
    config.files.front().url = std::move(*archive);
    append_installer(config);
    for (Component& component : config.componments) {
        auto url = convert_to_absolute_url(base, component.url);
        if (!url) return std::unexpected(url.error());
        component.url = std::move(*url);
    }
    return {};
}

// The path beside the feed file that a local feed's url names.
Result<std::string> local_path(const fs::path& dir, const std::string& url, std::string_view field) {
    const auto name = get_filename_from_url(url);
    if (!name || *name == "." || *name == "..")
        return fail(fmt::format("{} \"{}\" of the local feed is not an absolute URL ending in a file name", field,
                                url));
    return (dir / *name).string();
}

Result<std::string> read_utf8_file(const fs::path& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return fail(fmt::format("{}: {}", std::strerror(errno), path.string()));
    std::string text;
    char buffer[16384];
    while (true) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return fail(fmt::format("{}: {}", std::strerror(errno), path.string()));
    if (!is_valid_utf8(text)) return fail(fmt::format("stream did not contain valid UTF-8: {}", path.string()));
    return text;
}

}  // namespace

std::optional<UrlResponse> get_url_response(const net::HttpClient& client, const std::string& url) {
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::string body;
        const net::StreamOutcome outcome = client.stream_get(
            url, {}, [](const net::Response&) { return true; },
            [&body](std::string_view chunk) -> Result<> {
                body.append(chunk);
                return {};
            });
        if (outcome.response) {
            UrlResponse answer{.response = *outcome.response, .body_error = outcome.error};
            answer.response.body = std::move(body);
            return answer;
        }
        log::info(log::PARSER, "{} / {}, get {} error {}", attempt, ATTEMPTS, url,
                  outcome.error ? outcome.error->message : std::string("no response"));
    }
    return std::nullopt;
}

Result<Config> parse_yml(const net::HttpClient& client, const std::string& feed_url, const std::string& fallback_url,
                         const Settings& settings) {
    log::info(log::PARSER, "start get feed info from {}", feed_url);
    auto answer = get_url_response(client, feed_url);
    if (!answer) {
        if (fallback_url.empty()) return fail(std::string(NO_RESPONSE));
        log::info(log::PARSER, "try to use {}", fallback_url);
        answer = get_url_response(client, fallback_url);
        if (!answer) return fail(std::string(NO_RESPONSE));
    }
    if (answer->body_error) return std::unexpected(*answer->body_error);

    const std::string text =
        net::decode_body(answer->response.body, answer->response.header("Content-Type").value_or(""));
    auto config = parse_feed_document(text);
    if (!config) return std::unexpected(config.error());

    auto base = choose_base(feed_url, fallback_url, settings);
    if (!base) return std::unexpected(base.error());
    if (auto ok = normalise_online(*config, *base); !ok) return std::unexpected(ok.error());

    log_finish(feed_url, *config);
    store_in_config_map(feed_url, *config);
    return config;
}

Result<Config> parse_yml_from_file(const fs::path& path) {
    log::info(log::PARSER, "start get feed info from {}", path.string());
    if (path.empty()) return fail("the local feed path is empty");
    const fs::path dir = path.parent_path();

    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(text.error());
    auto config = parse_feed_document(*text);
    if (!config) return std::unexpected(config.error());

    for (std::size_t i = 0; i < config->componments.size(); ++i) {
        auto url = local_path(dir, config->componments[i].url, fmt::format("componments[{}].url", i));
        if (!url) return std::unexpected(url.error());
        config->componments[i].url = std::move(*url);
    }
    auto archive = local_path(dir, config->files.front().url, "files[0].url");
    if (!archive) return std::unexpected(archive.error());
    config->files.front().url = std::move(*archive);
    append_installer(*config);

    log_finish(path.string(), *config);
    return config;
}

std::optional<Config> get_config_from_map(const std::string& url) {
    ConfigCache& cache = config_map();
    const std::lock_guard lock(cache.mutex);
    const auto entry = cache.entries.find(url);
    if (entry == cache.entries.end()) return std::nullopt;
    return entry->second;
}

void clear_config_map_for_testing() {
    ConfigCache& cache = config_map();
    const std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

}  // namespace larkwell::feed
