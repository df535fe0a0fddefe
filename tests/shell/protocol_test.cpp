/*
 * Unit tests for the shell parts that face the page: parsing bridge calls and set-size arguments,
 * deciding whether an address belongs to a page origin, the compiled-in bundle of page files, and
 * the second-instance handler line. The bundle tests compare inflated entries byte for byte with
 * the files under the source tree's ui directory and with the profile documents silent mode reads.
 * A bundle built from older sources therefore fails these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "silent/profile.h"
#include "shell/bridge_protocol.h"
#include "shell/bundle.h"
#include "shell/page_origin.h"
#include "shell/single_instance.h"
#include "support/paths.h"

namespace larkwell::shell {
namespace {

using nlohmann::json;

TEST(ParseCall, ReadsIdCommandAndArguments) {
    auto call = parse_call(R"({"id":12,"command":"install","args":{"name":"Olvenna"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 12u);
    EXPECT_EQ(call->command, "install");
    EXPECT_EQ(call->args, json({{"name", "Olvenna"}}));

    // A call without args gets an empty object, not null.
    auto no_args = parse_call(R"({"id":1,"command":"init"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->args, json::object());
}

TEST(ParseCall, RefusesMalformedMessages) {
    // Covers an empty text, non-object JSON, a missing id, a negative, fractional or string id, a
    // non-string command and truncated JSON. Each must fail with the "malformed call: " prefix.
    for (const char* message : {"", "null", "[1]", "{\"command\":\"init\"}", "{\"id\":-1,\"command\":\"init\"}",
                                "{\"id\":1.5,\"command\":\"init\"}", "{\"id\":1,\"command\":7}", "{\"id\":1",
                                "{\"id\":\"1\",\"command\":\"init\"}"}) {
        auto call = parse_call(message);
        ASSERT_FALSE(call) << message;
        EXPECT_TRUE(call.error().message.starts_with("malformed call: ")) << message;
    }
}

TEST(ParseSetSize, AcceptsPositiveSizesOnly) {
    auto size = parse_set_size(json{{"width", 588}, {"height", 388}});
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 588);
    EXPECT_EQ(size->height, 388);
    // A zero width, a missing height, a string width, an over-large floating height and a
    // non-object are each rejected.
    for (const json& bad :
         {json{{"width", 0}, {"height", 10}}, json{{"width", 10}}, json{{"width", "10"}, {"height", 10}},
          json{{"width", 10}, {"height", 1e9}}, json::array()}) {
        EXPECT_FALSE(parse_set_size(bad)) << bad.dump();
    }
}

TEST(PageOrigin, OnlyAddressesUnderTheOriginBelongToThePage) {
    struct Case {
        const char* url;
        bool under;
    };
    // A match must end at the origin's boundary, so a longer host, a user-info trick, another
    // scheme and an uppercase spelling all fail. The bare origin without a slash passes.
    for (const auto& c : std::vector<Case>{
             {"larkwell://app/index.html", true},
             {"larkwell://app", true},
             {"larkwell://app/js/main.js?x=1", true},
             {"larkwell://app.evil.example/index.html", false},
             {"larkwell://app@evil.example/", false},
             {"larkwell://appx/index.html", false},
             {"file:///tmp/dropped.txt", false},
             {"https://www.olvenna.example/", false},
             {"LARKWELL://APP/index.html", false},
         }) {
        EXPECT_EQ(is_under_origin(c.url, BUNDLE_ORIGIN), c.under) << c.url;
    }
    EXPECT_TRUE(is_under_origin("http://localhost:1420/index.html", DEV_SERVER_ORIGIN));
    // Port 14200 only starts with 1420, so it must not count as the dev server.
    EXPECT_FALSE(is_under_origin("http://localhost:14200/index.html", DEV_SERVER_ORIGIN));
    EXPECT_EQ(page_url(BUNDLE_ORIGIN, "index.html"), "larkwell://app/index.html");
}

TEST(Bundle, ServesThePagesFilesWithTheirTypesAndExactBytes) {
    struct Case {
        const char* path;
        const char* file;
        const char* mime;
    };
    // An empty path maps to index.html, and a query or fragment is ignored when looking up the
    // entry.
    for (const auto& c : std::vector<Case>{
             {"/index.html", "index.html", "text/html"},
             {"", "index.html", "text/html"},
             {"/trace.html?x=1", "trace.html", "text/html"},
             {"/js/main.js", "js/main.js", "text/javascript"},
             {"/js/bridge.js#top", "js/bridge.js", "text/javascript"},
         }) {
        const BundleEntry* entry = find_bundle_entry(c.path);
        ASSERT_NE(entry, nullptr) << c.path;
        EXPECT_STREQ(entry->mime_type, c.mime) << c.path;
        auto bytes = inflate_entry(*entry);
        ASSERT_TRUE(bytes) << c.path;
        EXPECT_EQ(*bytes, larkwell::testing::read_file(larkwell::testing::source_dir() / "ui" / c.file)) << c.path;
    }
}

// The bundled profile JSON must equal the silent-mode copies byte for byte. Its feed and trace
// addresses are built from build_settings().site_origin.
TEST(Bundle, CarriesTheProfileRewrittenForTheSiteExactlyAsSilentModeReadsIt) {
    const std::pair<const char*, std::string_view> documents[] = {
        {"/profile/appInfo.json", silent::app_info_json()},
        {"/profile/appResource.json", silent::app_resource_json()},
    };
    for (const auto& [path, silent_copy] : documents) {
        const BundleEntry* entry = find_bundle_entry(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_STREQ(entry->mime_type, "application/json");
        auto bytes = inflate_entry(*entry);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, silent_copy) << path;
    }
    const auto info = json::parse(*inflate_entry(*find_bundle_entry("/profile/appInfo.json")));
    const std::string origin = build_settings().site_origin;
    EXPECT_EQ(info["mac"]["feedURL"], origin + "/update/latest-mac.yml");
    EXPECT_EQ(info["mac"]["trace"]["error"], origin + "/install-tracking/mac-qmrp-running-error.html");
}

TEST(Bundle, FindsPercentEncodedNamesAndKeepsOutEverythingElse) {
    const auto fonts = larkwell::testing::source_dir() / "ui" / "font";
    // Checked only when the font exists in the source tree. The percent-encoded space in the
    // request must decode to the file's real name.
    if (std::filesystem::exists(fonts / "Nunito Sans-Bold700.ttf")) {
        const BundleEntry* font = find_bundle_entry("/font/Nunito%20Sans-Bold700.ttf");
        ASSERT_NE(font, nullptr);
        EXPECT_STREQ(font->mime_type, "font/ttf");
    }
    // Plain and percent-encoded parent steps, build files, node modules, test support and unknown
    // names must all find nothing.
    for (const char* path :
         {"/../CMakeLists.txt", "/js/%2e%2e/%2e%2e/CMakeLists.txt", "/package.json",
          "/node_modules/playwright-core/package.json", "/tests/support/server.mjs", "/missing.js"}) {
        EXPECT_EQ(find_bundle_entry(path), nullptr) << path;
    }
    // A second guard that no entry of the whole table came from node_modules or tests.
    for (std::size_t i = 0; i < BUNDLE_ENTRY_COUNT; ++i) {
        const std::string path = BUNDLE_ENTRIES[i].path;
        EXPECT_FALSE(path.starts_with("node_modules/") || path.starts_with("tests/")) << path;
    }
}

TEST(SingleInstance, HandlerLineListsTheArgumentsQuoted) {
    // The expected line gives the name, the arguments as a quoted list, then the working
    // directory.
    EXPECT_EQ(second_instance_line("Olvenna Installer", {"/Applications/x", "--debug"}, "/Users/me"),
              R"(Olvenna Installer, ["/Applications/x", "--debug"], /Users/me)");
    bool called = false;
    // Registering the handler must not call it right away.
    register_single_instance([&](const std::vector<std::string>&, const std::string&) { called = true; });
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace larkwell::shell
