// Replayed feeds through the installer's silent mode against a loopback
// release host, in a build setting with feed keys and in one without: a
// refused feed ends the run with its own text before any archive is asked
// for, and an accepted one installs.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feed/feed_signing.h"
#include "feed/replay_feed_cases.h"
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

// Each replay case runs twice, unkeyed then keyed, each time with a fresh sandbox and server. In
// the build setting under test, the case's keyed or unkeyed flag says whether the feed must be
// refused.
TEST(SilentMode, RefusesAnOlderReleaseInEveryBuildAndAnExpiredFeedInASignedOneBeforeAnyDownload) {
    auto key = feed::SigningKey::generate();
    ASSERT_TRUE(key.has_value()) << key.error().message;
    // Cases are built against the current time, so any expiry they contain is relative to this
    // run.
    const auto cases = replay_test::replay_cases(std::chrono::system_clock::now());
    for (const bool keyed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (keyed ? " (keyed)" : " (unkeyed)"));
            install::test::Sandbox box;
            HttpServer server;
            const fs::path app_src = box.work("src") / "Olvenna.app";
            write_file(app_src / "Contents" / "Info.plist", "<plist/>");
            const fs::path archive = box.work("release") / "Olvenna.zip";
            install::test::make_archive(archive, {app_src}, "zip");
            server.serve_dir("/release", archive.parent_path());
            // The case supplies the feed's head; the files entry carries the archive's real sha512
            // and size so an accepted feed can install.
            const std::string feed = replay_test::replay_feed_head(c) + "files:\n  - url: Olvenna.zip\n    sha512: " +
                                     install::test::sha512_base64(archive) +
                                     "\n    size: " + std::to_string(fs::file_size(archive)) + "\ncomponments: []\n";
            server.route("/release/latest-mac.yml", [feed](const Request&) { return Reply::text(200, feed); });
            // The signature covers the exact feed text served; a failed signing serves an empty
            // signature.
            server.route("/release/latest-mac.yml.sig",
                         [sig = key->sign(feed).value_or("")](const Request&) { return Reply::text(200, sig); });
            Settings settings = build_settings();
            settings.config_origin = server.base_url();
            settings.bugreport_origin = server.base_url();
            settings.min_release_version = replay_test::REPLAY_MIN_RELEASE;
            // An empty key list is the unkeyed build setting.
            settings.feed_public_keys = keyed ? key->public_key_base64() : "";
            const EnvVar feed_env("FEED_URL", server.url("/release/latest-mac.yml"));

            std::ostringstream out;
            const int status = run_silent(parse_command_line({"installer", "--silent"}).feed, out, settings);

            // The final line of output is the last event, which must be install_finished whatever
            // the outcome.
            std::string last;
            std::istringstream lines(out.str());
            for (std::string line; std::getline(lines, line);) last = line;
            ASSERT_FALSE(last.empty()) << "no event printed";
            const auto finished = nlohmann::json::parse(last);
            ASSERT_EQ(finished["event"], "install_finished");
            const bool installed = fs::exists(box.home() / "Applications" / "Olvenna.app" / "Contents" / "Info.plist");
            // A case not refused in this setting must install and exit 0.
            if (!(keyed ? c.keyed : c.unkeyed)) {
                EXPECT_EQ(status, 0) << out.str();
                EXPECT_TRUE(installed);
                continue;
            }
            EXPECT_EQ(status, 1);
            EXPECT_EQ(finished["payload"]["error"], true);
            // The refusal itself, as a signature refusal reaches the page.
            EXPECT_EQ(finished["payload"]["message"], c.message);
            // An empty request list for the archive shows the refusal came before any download.
            EXPECT_TRUE(server.requests_for("/release/Olvenna.zip").empty()) << "no archive was asked for";
            EXPECT_FALSE(installed);
        }
    }
}

}  // namespace
}  // namespace larkwell::silent
