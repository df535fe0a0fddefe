// The product build's window on its own site: an installer built like the
// product, whose site origin is a loopback server of this test (the build
// fixes its port, LARKWELL_SITE_TEST_PORT), started without FEED_URL and
// TRACE_URL. The page must ask that server for the feed and load the
// tracking pages from it: the profile in the window's page bundle is the one
// rewritten for the build's site, as silent mode's is. The release it finds
// has archives that are missing, so the run ends in the error view.
// Skips itself when there is no DISPLAY.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "installer_process.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkwell::testing::HttpProxy;
using larkwell::testing::HttpServer;
using larkwell::testing::InstallerProcess;
using larkwell::testing::Reply;
using larkwell::testing::Request;

// A feed of two archives that the site does not have.
const std::string FEED =
    "version: 1.0.0\n"
    "files:\n"
    "  - url: Olvenna-1.0.0.zip\n"
    "    sha512: AAAA\n"
    "    size: 10\n"
    "componments:\n"
    "  - role: \"node_modules\"\n"
    "    version: 1.0.0\n"
    "    url: node_modules-1.0.0.zip\n"
    "    md5: \"\"\n"
    "    size: 10\n";

class SiteWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; scripts/test runs this under Xvfb";
        site_.route("/update/latest-mac.yml", [](const Request&) { return Reply::text(200, FEED); });
        site_.route_prefix("/install-tracking/", [this](const Request& request) {
            {
                std::lock_guard lock(mutex_);
                tracked_.push_back(request.path + "?" + request.query);
            }
            changed_.notify_all();
            return Reply::text(200, "<html><body>tracked</body></html>", "text/html");
        });
    }

    // The first tracking request that starts with `prefix`, or "" after 60 s.
    std::string wait_for_tracking(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, 60s, [&] {
            for (const auto& t : tracked_)
                if (t.starts_with(prefix)) return found = t, true;
            return false;
        });
        return found;
    }

    InstallerProcess::EnvChanges environment() const {
        const char* path = std::getenv("PATH");
        return {{"HOME", (temp_ / "home").string()},
                {"XDG_DATA_HOME", (temp_ / "home/.local/share").string()},
                {"XDG_STATE_HOME", (temp_ / "home/.local/state").string()},
                {"XDG_CONFIG_HOME", (temp_ / "home/.config").string()},
                {"XDG_CACHE_HOME", (temp_ / "home/.cache").string()},
                {"PATH", path ? path : "/usr/bin:/bin"},
                {"LANGUAGE", "en"},
                {"LC_ALL", "C.UTF-8"},
                // The page's own settings, nothing from the environment.
                {"FEED_URL", std::nullopt},
                {"TRACE_URL", std::nullopt},
                // The configuration and bug-report servers (https) stay unreached.
                {"HTTPS_PROXY", closed_proxy_.url()},
                {"https_proxy", std::nullopt},
                {"HTTP_PROXY", std::nullopt},
                {"http_proxy", std::nullopt},
                {"ALL_PROXY", std::nullopt},
                {"all_proxy", std::nullopt},
                {"NO_PROXY", std::nullopt},
                {"no_proxy", std::nullopt},
                {"LARKWELL_TEST_PAGE", std::nullopt}};
    }

    larkwell::testing::TempDir temp_;
    HttpServer site_{{.port = LARKWELL_SITE_TEST_PORT}};
    HttpProxy closed_proxy_{{.user = "nobody", .password = "unknown"}};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> tracked_;
};

TEST_F(SiteWindow, AsksItsOwnSiteForTheFeedAndTheTrackingPages) {
    const std::string origin = site_.base_url();
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, environment());

    EXPECT_TRUE(installer.wait_for_line("feed " + origin + "/update/latest-mac.yml")) << installer.output();
    // The tracking window loaded the download page, then the error page, from
    // the site: the error page, sent a few milliseconds later, waited for the
    // download page instead of overtaking it.
    const std::string error = wait_for_tracking("/install-tracking/mac-qmrp-running-error.html?state=error&nocache=");
    EXPECT_FALSE(error.empty()) << installer.output();
    const std::string download =
        wait_for_tracking("/install-tracking/mac-qmrp-loading100.html?state=Downloading&nocache=");
    EXPECT_FALSE(download.empty()) << installer.output();
    {
        std::lock_guard lock(mutex_);
        ASSERT_GE(tracked_.size(), 2u);
        EXPECT_EQ(tracked_.front(), download) << "in order";
    }
    EXPECT_FALSE(site_.requests_for("/update/latest-mac.yml").empty());
    // The archives were asked for there too, resolved against the feed's address.
    EXPECT_FALSE(site_.requests_for("/update/node_modules-1.0.0.zip").empty());
    EXPECT_TRUE(installer.running()) << "the error view waits for Retry";
}

}  // namespace
