/*
 * Fetches the bug-report server's address over HTTP. It builds a form-encoded query URL, GETs it,
 * then decodes and checks the JSON answer; on success a background task stores the URL in a shared
 * ReportAddress. parse_bug_report_config watches parser events so it can reject top-level
 * duplicate keys that nlohmann::json would otherwise collapse without notice. The task lambda
 * takes its inputs by value but the address by reference, so the address must outlive the task.
 */
#include "report/bug_report_config.h"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "net/http_client.h"

namespace larkwell::report {

namespace {
constexpr std::string_view FAILED = "Failed to get bug report config";
}  // namespace

std::string form_urlencode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes above 0x7F non-negative for the nibble lookup. For
    // example, 0xC3 becomes %C3 and '+' becomes %2B.
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

Result<BugReportConfig> parse_bug_report_config(std::string_view body) {
    using nlohmann::json;
    // The parser keeps the last of two equal keys; the callback notices them.
    int depth = 0;
    bool duplicate = false;
    // Only keys seen at depth 1, directly inside the root object, are recorded. So
    // {"a":{"x":1},"b":{"x":2}} has no duplicate.
    std::set<std::string> top_keys;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: ++depth; break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end: --depth; break;
        case json::parse_event_t::key:
            if (depth == 1 && parsed.is_string() && !top_keys.insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        case json::parse_event_t::value: break;
        }
        // Returning true keeps every element; the callback only observes the parse.
        return true;
    };
    // With exceptions off, a syntax error yields a discarded value instead of a throw. Trailing
    // text after the object counts as such an error.
    json value = json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("invalid bug report config: not a JSON document");
    if (duplicate) return fail("invalid bug report config: duplicate key");
    if (!value.is_object()) return fail("invalid bug report config: not an object");
    auto version = value.find("version");
    if (version == value.end()) return fail("invalid bug report config: missing field `version`");
    // Negative or fractional versions fail is_number_unsigned. 4294967296 passes that type check
    // but is above the 32-bit limit.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail("invalid bug report config: `version` is not an unsigned 32-bit integer");
    auto url = value.find("server_url");
    if (url == value.end()) return fail("invalid bug report config: missing field `server_url`");
    if (!url->is_string()) return fail("invalid bug report config: `server_url` is not a text");
    return BugReportConfig{static_cast<std::uint32_t>(version->get<std::uint64_t>()), url->get<std::string>()};
}

std::string bug_report_config_url(std::string_view app_id, std::string_view version, const Settings& settings) {
    // The application id gets ".installer" appended before encoding. For app id "a b" and version
    // "1.0", the query reads appIdentifier=a+b.installer&versionNubmer=1.0&reqType=getconfig.
    return settings.bugreport_origin +
           "/bugreport/BugReport.php?appIdentifier=" + form_urlencode(std::string(app_id) + ".installer") +
           "&versionNubmer=" + form_urlencode(version) + "&reqType=getconfig";
}

Result<std::string> get_bug_report_config(std::string_view app_id, std::string_view version, const Settings& settings,
                                          std::stop_token stop) {
    log::info(log::REPORT, "start get bug report config, {}, {}", std::string(app_id) + ".installer", version);
    auto client = net::HttpClient::plain();
    if (!client) return std::unexpected(client.error());
    auto response = client->get(bug_report_config_url(app_id, version, settings), {}, std::move(stop));
    if (!response) return std::unexpected(response.error());
    // Every status outside 200..299 becomes the same generic failure, and the status itself is not
    // kept.
    if (response->status < 200 || response->status > 299) {
        log::info(log::REPORT, "{}", FAILED);
        return fail(std::string(FAILED));
    }
    auto config = parse_bug_report_config(response->body);
    if (!config) {
        log::info(log::REPORT, "{}", config.error().message);
        return std::unexpected(config.error());
    }
    // Only version 2 is accepted. A well-formed body with any other version, or with an empty
    // server_url, gets the generic failure.
    if (config->version != 2 || config->server_url.empty()) {
        log::info(log::REPORT, "{}", FAILED);
        return fail(std::string(FAILED));
    }
    return config->server_url;
}

Task<void> start_bug_report_config_task(std::string app_id, std::string version, ReportAddress& address,
                                        Settings settings) {
    // app_id, version and settings move into the lambda so the thread owns them. address is a
    // reference.
    return spawn([app_id = std::move(app_id), version = std::move(version), &address,
                  settings = std::move(settings)](std::stop_token stop) {
        auto url = get_bug_report_config(app_id, version, settings, std::move(stop));
        // A failure leaves address.url untouched. Transport errors reach this point without having
        // been logged.
        if (!url) return;
        log::info(log::MAIN, "get report url: {}", *url);
        {
            // The lock covers only the assignment; both log lines stay outside it.
            std::lock_guard lock(address.mutex);
            address.url = *url;
        }
        log::info(log::MAIN, "success get bug report config");
    });
}

}  // namespace larkwell::report
