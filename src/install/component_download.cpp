#include "install/component_download.h"

#include <optional>

#include "core/log.h"
#include "feed/feed_parser.h"
#include "install/path_safety.h"
#include "net/url.h"
#include "system/digest.h"

namespace larkwell::install {

namespace fs = std::filesystem;

bool digest_matches(const fs::path& file, const std::string& expected, std::string* computed) {
    if (expected.empty()) return true;
    auto digest = expected.size() == 32 ? sys::calc_md5(file, false) : sys::calc_sha512(file, true);
    std::string value = digest ? *digest : std::string();
    const bool match = !value.empty() && value == expected;
    if (computed) *computed = std::move(value);
    return match;
}

Result<feed::Component> get_alternate_component(const net::HttpClient& client, const std::string& config_url,
                                                const std::string& role, const Settings& settings) {
    if (!feed::get_config_from_map(config_url)) {
        auto fetched = feed::parse_yml(client, config_url, "", settings);
        if (!fetched) return std::unexpected(fetched.error());
    }
    auto config = feed::get_config_from_map(config_url);
    if (!config) return fail("no feed cached for " + config_url);
    for (const auto& component : config->componments) {
        if (component.role == role) {
            log::info(log::PARSER, "found alternate component {}, md5 {}", role, component.md5);
            return component;
        }
    }
    return fail("no component " + role + " in " + config_url);
}

namespace {

void copy_local(const feed::Component& component, const fs::path& cache_dir, Sender<download::Progress>& progress,
                LocalComponent& record) {
    const fs::path destination = cache_dir / component.role;
    std::error_code ec;
    fs::copy_file(component.url, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        log::info(log::MAIN, "copy {} error: {}", component.url, ec.message());
        return;
    }
    log::info(log::MAIN, "copy {} success", component.url);
    record.path = destination.string();
    (void)progress.send({component.role, component.size});
}

void download_remote(const feed::Component& component, const fs::path& cache_dir, const std::string& config_url,
                     Sender<download::Progress>& progress, const Settings& settings, LocalComponent& record) {
    auto client = net::create_http_client(settings.download_timeout_secs);
    if (!client) {
        log::error(log::MAIN, "Failed to build request client: {}", client.error().message);
        return;
    }
    const std::string& role = component.role;
    std::string previous_digest;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        log::debug(log::MAIN, "try download {}/3 {}", attempt, role);
        const std::string url = component.url + "?t=" + component.version;
        auto file = download::download_file(role, url, cache_dir, *client, {}, progress);
        if (!file) {
            log::error(log::MAIN, "Failed to download {}/3 {}: {}", attempt, component.url, file.error().message);
            continue;
        }
        std::string digest;
        if (digest_matches(*file, record.md5, &digest)) {
            record.path = *file;
            break;
        }
        log::info(log::MAIN, "{} md5 not match: {} != {}", role, digest, record.md5);
        if (!previous_digest.empty() && previous_digest == digest) {
            auto alternate = get_alternate_component(*client, config_url, role, settings);
            if (!alternate) {
                log::error(log::MAIN, "get md5 from alternate url error");
                break;
            }
            log::info(log::MAIN, "{} get md5 from alternate url: {}", role, alternate->md5);
            record.md5 = alternate->md5;
        } else {
            previous_digest = digest;
        }
    }
    if (record.path) return;

    // The last chance: the same path on the alternate download host.
    if (component.url.find("dl.") == std::string::npos) return;
    auto parsed = net::Url::parse(component.url);
    if (!parsed) return;
    if (!parsed->set_hostname(settings.alt_download_host))
        log::error(log::MAIN, "Failed to set alternate hostname for URL: {}", component.url);
    const std::string alternate_url = parsed->href();
    log::info(log::MAIN, "try download from alternate url: {}", alternate_url);
    auto file = download::download_file(role, alternate_url, cache_dir, *client, {}, progress);
    if (!file) {
        log::error(log::MAIN, "Failed to download from {}: {}", alternate_url, file.error().message);
        return;
    }
    // Verified like the attempts above; with no expected digest the file is
    // taken unverified, as the attempts above take it.
    std::string digest;
    if (digest_matches(*file, record.md5, &digest)) {
        record.path = *file;
    } else {
        log::info(log::MAIN, "{} md5 not match: {} != {}", role, digest, record.md5);
    }
}

}  // namespace

LocalComponent download_componment(const feed::Component& component, const fs::path& cache_dir,
                                   const std::string& config_url, Sender<download::Progress> progress,
                                   const Settings& settings) {
    LocalComponent record{.role = component.role,
                          .version = component.version,
                          .size = component.size,
                          .md5 = component.md5,
                          .path = std::nullopt};
    log::info(log::MAIN, "start download component {} {}, url: {} md5: {}", component.role, component.version,
              component.url, component.md5);
    // The role names a file in the cache directory; the run refuses unsafe
    // roles before it gets here, this keeps the function safe on its own.
    if (is_safe_file_name(component.role)) {
        if (!component.url.starts_with("http")) {
            copy_local(component, cache_dir, progress, record);
        } else {
            download_remote(component, cache_dir, config_url, progress, settings, record);
        }
    }
    log::info(log::MAIN, "end download component {}", component.role);
    return record;
}

}  // namespace larkwell::install
