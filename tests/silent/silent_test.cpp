// The compiled-in profile, the profileValue rule and the silent mode.
#include <optional>
#include <sstream>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "events/coalescing_cases.h"
#include "silent/profile.h"
#include "silent/silent.h"
#include "install/sandbox.h"
#include "support/http_server.h"

namespace larkwell::silent {
namespace {

namespace fs = std::filesystem;
using larkwell::testing::EnvVar;
using larkwell::testing::HttpServer;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::write_file;
using nlohmann::ordered_json;

// Rule shown by the cases: a top-level "", 0, 0.0, false or null falls back to the mac section,
// while an empty object or array and true are kept. A key only under mac takes mac's value, even
// an empty string, and a key only under win, or nowhere, gives nullopt.
TEST(ProfileValue, TakesAPresentTopLevelValueElseTheMacSection) {
    const auto profile = ordered_json::parse(R"({
        "a": "top", "b": "", "c": 0, "d": false, "e": null, "f": {}, "g": [], "h": 0.0, "i": true,
        "mac": {"a": "mac", "b": "mac b", "c": "mac c", "d": "mac d", "e": "mac e", "f": "mac f",
                "h": "mac h", "only": "mac only", "empty": ""},
        "win": {"w": "win"}})");
    const std::pair<std::string, std::optional<ordered_json>> cases[] = {
        {"a", "top"},
        {"b", "mac b"},
        {"c", "mac c"},
        {"d", "mac d"},
        {"e", "mac e"},
        {"f", ordered_json::object()},
        {"g", ordered_json::array()},
        {"h", "mac h"},
        {"i", true},
        {"only", "mac only"},
        {"empty", ""},
        {"w", std::nullopt},
        {"none", std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(profile_value(profile, key), expected) << key;
}

// The compiled profile must resolve every install argument, with the feed URL derived from the
// build's site origin.
TEST(Profile, TheCompiledProfileGivesTheInstallArgumentsOnTheBuildsSiteOrigin) {
    auto info = app_info_from_profile(compiled_app_info());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->name, "Olvenna");
    EXPECT_EQ(info->appId, "com.olvenna.vantrel");
    EXPECT_EQ(info->feedUrl, build_settings().site_origin + "/update/latest-mac.yml");
    EXPECT_EQ(info->business, "video");
    EXPECT_EQ(info->product, "vantrel");
    EXPECT_EQ(info->brand, "olvenna");
    EXPECT_FALSE(app_resource_json().empty());

    // appId exists under mac but is a number, and it is still reported as missing.
    auto missing = app_info_from_profile(ordered_json::parse(R"({"name":"x","mac":{"appId":5}})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing profile value: appId");
}

// extraInfo is written as compact JSON in document order ("z" before "a"), and only when present
// and non-empty at the top level; the mac section is ignored.
TEST(Profile, ExtraInfoIsWrittenOnlyForAPresentTopLevelValueInDocumentOrder) {
    EXPECT_EQ(extra_info_text(ordered_json::parse(R"({"extraInfo":{"z":1,"a":[true]}})")), R"({"z":1,"a":[true]})");
    EXPECT_EQ(extra_info_text(ordered_json::parse(R"({"mac":{"extraInfo":{"z":1}}})")), std::nullopt);
    EXPECT_EQ(extra_info_text(ordered_json::parse(R"({"extraInfo":""})")), std::nullopt);
    EXPECT_EQ(extra_info_text(compiled_app_info()), std::nullopt);
}

// A Downloading state with no role and 10 total bytes, at the given progress.
events::InstallStatePayload downloading(double progress) {
    return {.state = events::InstallState::Downloading, .role = std::nullopt, .progress = progress, .total_bytes = 10};
}

// Splits on newlines; a trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each shared coalescing case is checked twice: its at_once form before the printer is destroyed,
// and its at_end form after the destructor has written what was held back.
TEST(SilentEventPrinter, PrintsEveryCoalescingCaseAsJsonLinesAndWhatIsHeldBackWhenDestroyed) {
    for (const auto& c : events::test::coalescing_cases()) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        {
            // A one-hour interval keeps the background flusher from printing anything held back
            // during the test.
            SilentEventPrinter printer(out, std::chrono::hours(1));
            for (const auto& event : c.events) printer.emit(event);
            EXPECT_EQ(lines_of(out.str()), events::test::delivered_form(c, c.at_once, SilentEventPrinter::format_line));
            // The last "install_finished" is kept for the exit status.
            std::optional<events::InstallResult> last_result;
            for (const auto& event : c.events)
                if (const auto* result = std::get_if<events::InstallResult>(&event)) last_result = *result;
            ASSERT_EQ(printer.finished().has_value(), last_result.has_value());
            if (last_result) {
                EXPECT_EQ(printer.finished()->error, last_result->error);
            }
        }
        EXPECT_EQ(lines_of(out.str()), events::test::delivered_form(c, c.at_end, SilentEventPrinter::format_line));
    }
}

// Field order is fixed, progress is always written as a double (10 becomes 10.0), and an absent
// role or message becomes null.
TEST(SilentEventPrinter, PrintsOneCompactJsonObjectPerEvent) {
    EXPECT_EQ(
        SilentEventPrinter::format_line(downloading(10)),
        R"({"event":"install_state_changed","payload":{"state":"Downloading","role":null,"progress":10.0,"total_bytes":10}})");
    EXPECT_EQ(
        SilentEventPrinter::format_line(events::InstallStatePayload{
            .state = events::InstallState::Installing, .role = "x", .progress = 0.0, .total_bytes = 1}),
        R"({"event":"install_state_changed","payload":{"state":"Installing","role":"x","progress":0.0,"total_bytes":1}})");
    EXPECT_EQ(SilentEventPrinter::format_line(events::InstallResult{.error = false, .message = std::nullopt}),
              R"({"event":"install_finished","payload":{"error":false,"message":null}})");
}

// With a 5 ms interval, three quick states print at least two lines and at most three. Whatever is
// held back is printed later by the flusher, and that is the latest state.
TEST(SilentEventPrinter, PrintsAHeldBackProgressLineOnceTheIntervalHasPassed) {
    std::ostringstream out;
    SilentEventPrinter printer(out, std::chrono::milliseconds(5));
    printer.emit_state(downloading(1));
    printer.emit_state(downloading(2));
    printer.emit_state(downloading(3));
    // The flusher prints the latest held-back line by itself; once it has,
    // nothing is pending and the stream is no longer written.
    ASSERT_TRUE(install::test::wait_until([&] { return !printer.holding(); }));
    EXPECT_GE(printer.printed(), 2u);
    const auto lines = lines_of(out.str());
    EXPECT_LE(lines.size(), 3u);
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(R"("progress":3.0)"));
}

// A full silent install from a served 1.0.0 feed, then a second run against a feed answering 404.
TEST(SilentMode, InstallsWithTheProfilesArgumentsAndPrintsOneJsonLinePerEvent) {
    install::test::Sandbox box;
    HttpServer server;
    const fs::path app_src = box.work("src") / "Olvenna.app";
    write_file(app_src / "Contents" / "Info.plist", "<plist/>");
    const fs::path archive = box.work("release") / "Olvenna-1.0.0.zip";
    install::test::make_archive(archive, {app_src}, "zip");
    server.serve_dir("/release", archive.parent_path());
    const std::string feed =
        "version: 1.0.0\nfiles:\n  - url: Olvenna-1.0.0.zip\n    sha512: " + install::test::sha512_base64(archive) +
        "\n    size: " + std::to_string(fs::file_size(archive)) + "\ncomponments: []\n";
    server.route("/release/latest-mac.yml", [feed](const Request&) { return Reply::text(200, feed); });
    Settings settings = build_settings();
    settings.config_origin = server.base_url();
    settings.bugreport_origin = server.base_url();
    const EnvVar feed_env("FEED_URL", server.url("/release/latest-mac.yml"));

    std::ostringstream out;
    EXPECT_EQ(run_silent(parse_command_line({"installer", "--silent"}).feed, out, settings), 0);

    const auto lines = lines_of(out.str());
    // At least four events: Parsing first, then, counting back from the end, a 100% progress, the
    // installer role and install_finished.
    ASSERT_GE(lines.size(), 4u);
    std::vector<ordered_json> events;
    for (const auto& line : lines) events.push_back(ordered_json::parse(line));
    EXPECT_EQ(events.front()["payload"]["state"], "Parsing");
    EXPECT_EQ(events.back().dump(), R"({"event":"install_finished","payload":{"error":false,"message":null}})");
    EXPECT_EQ(events[events.size() - 2]["payload"]["role"], "installer");
    EXPECT_EQ(events[events.size() - 3]["payload"]["progress"], 100.0);
    EXPECT_TRUE(fs::exists(box.home() / "Applications" / "Olvenna.app" / "Contents" / "Info.plist"));

    // The feed path is routed again, and the later route answers it; the same settings then make
    // the run end with a parse failure and status 1.
    server.route("/release/latest-mac.yml", [](const Request&) { return Reply::text(404, "gone"); });
    std::ostringstream failed;
    EXPECT_EQ(run_silent(parse_command_line({"installer", "--silent"}).feed, failed, settings), 1);
    EXPECT_THAT(lines_of(failed.str()).back(),
                ::testing::HasSubstr(
                    R"({"event":"install_finished","payload":{"error":true,"message":"Failed to parse yml: )"));
}

}  // namespace
}  // namespace larkwell::silent
