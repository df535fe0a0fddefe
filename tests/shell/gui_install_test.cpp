// Whole installations through the real installer window under the X display
// of the test run, from a loopback server, in a sandboxed home: the download
// view with its progress bar partway, the success view, the process ending
// by itself with status 0 and the application installed; and a failed run
// ending in the error view with its Retry button. Each view is kept as a
// screenshot in tests/artifacts/ and read back by its colours (cyan theme of
// the shipped profile). The same views as a screen reader gets them, read
// through AT-SPI on an accessibility bus of the test's own. Skips itself when
// there is no DISPLAY.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accessibility_bus.h"
#include "installer_process.h"
#include "screen_capture.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "system/digest.h"
#include "system/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkwell::testing::Delivery;
using larkwell::testing::FileOptions;
using larkwell::testing::HttpProxy;
using larkwell::testing::HttpServer;
using larkwell::testing::Image;
using larkwell::testing::InstallerProcess;
using larkwell::testing::Rect;
using larkwell::testing::Reply;
using larkwell::testing::Request;
using larkwell::testing::Rgb;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;
using Clock = std::chrono::steady_clock;

const std::string WINDOW_TITLE = "Olvenna Installer";
const std::string APP_ARCHIVE = "Olvenna-1.0.0.zip";
const std::string COMPONENT_ARCHIVE = "node_modules-1.0.0.zip";

// Colours of the shipped theme ("cyan") and of its two pictures.
constexpr Rgb PROGRESS{0x14, 0x80, 0x74};        // the filled bar (as dark as the button: 3:1 on its track)
constexpr Rgb BUTTON{0x14, 0x80, 0x74};          // the primary button (white text on it)
constexpr Rgb PROGRESS_TRACK{0xB8, 0xF9, 0xF1};  // the bar's empty part
constexpr Rgb HEADER_BOX{0xF5, 0xFE, 0xFF};      // behind the success and error pictures
constexpr Rgb SUCCESS_MARK{0x21, 0xC4, 0x5D};    // the check mark of succeed.png
constexpr Rgb ERROR_MARK{0xF5, 0x47, 0x3B};      // the warning sign of error.png
constexpr Rgb WHITE{0xFF, 0xFF, 0xFF};
constexpr int HEADER_HEIGHT = 250;

// What one screenshot shows of the installer window.
struct View {
    std::optional<double> bar;  // filled share of the progress bar, when one is drawn
    bool button = false;        // a primary button (Retry, OK) under the header
    bool header_box = false;    // the success/error box in place of the carousel
    bool speed_text = false;    // text at the right end of the line under the bar
    int success_marks = 0;
    int error_marks = 0;

    // The download fills the first 80 % of the run's one bar (unpacking the
    // rest): partway is a quarter to seven eighths of the download.
    bool download_partway() const { return bar && *bar > 0.2 && *bar < 0.7 && speed_text && !header_box; }
    bool success() const { return header_box && button && !bar && success_marks > 100 && error_marks == 0; }
    bool error() const { return header_box && button && !bar && error_marks > 100 && success_marks == 0; }
};

std::string describe(const View& v) {
    return "bar " + (v.bar ? std::to_string(*v.bar) : std::string("none")) + ", button " + std::to_string(v.button) +
           ", header box " + std::to_string(v.header_box) + ", speed text " + std::to_string(v.speed_text) +
           ", success marks " + std::to_string(v.success_marks) + ", error marks " + std::to_string(v.error_marks);
}

View read_view(const Image& image, Rect window) {
    const Rect header{window.x, window.y, window.width, HEADER_HEIGHT};
    View view;
    int best_fill = 0, best_track = 0, bar_row = 0, button_rows = 0;
    for (int y = window.y + HEADER_HEIGHT; y < window.y + window.height; ++y) {
        const Rect row{window.x, y, window.width, 1};
        const int fill = count_near(image, row, PROGRESS);
        const int track = count_near(image, row, PROGRESS_TRACK);
        if (fill + track > best_fill + best_track) best_fill = fill, best_track = track, bar_row = y;
        // A button (32 px high, at least 100 px wide) is a block of rows with a
        // short run of the primary colour; the bar is 8 px high.
        const int button = count_near(image, row, BUTTON);
        if (track == 0 && button >= 90 && button < window.width / 2) ++button_rows;
    }
    view.button = button_rows >= 16;
    if (best_fill + best_track > window.width / 2) {
        view.bar = static_cast<double>(best_fill) / static_cast<double>(best_fill + best_track);
        // The speed ("102 kB/s") sits in the right quarter, under the bar.
        const Rect speed{window.x + window.width * 3 / 4, bar_row + 6, window.width / 4, 24};
        view.speed_text = speed.width * speed.height - count_near(image, speed, WHITE, 40) > 40;
    }
    view.header_box = count_near(image, header, HEADER_BOX, 3) > header.width * header.height / 3;
    view.success_marks = count_near(image, header, SUCCESS_MARK);
    view.error_marks = count_near(image, header, ERROR_MARK);
    return view;
}

// Reads the window until it shows what `wanted` accepts, while `go_on`
// holds (the window can only change while the installer runs); the last
// picture read goes to tests/artifacts/<name>. The last view seen, and
// whether it was accepted.
std::pair<View, bool> capture_until(const std::string& name, const std::function<bool(const View&)>& wanted,
                                    const std::function<bool()>& go_on, Clock::duration limit = 15s) {
    const auto deadline = Clock::now() + limit;
    View last;
    std::optional<Image> picture;
    bool accepted = false;
    do {
        const auto window = larkwell::testing::find_window_rect(WINDOW_TITLE);
        if (!window) continue;
        auto image = larkwell::testing::capture_screen(*window);
        if (!image) continue;
        last = read_view(*image, {0, 0, window->width, window->height});
        picture = std::move(image);
        accepted = wanted(last);
    } while (!accepted && go_on() && Clock::now() < deadline);
    if (picture && !larkwell::testing::save_png(*picture, fs::path(LARKWELL_ARTIFACTS_DIR) / name))
        ADD_FAILURE() << "could not save " << name << " (is imagemagick's convert installed?)";
    return {last, accepted};
}

// Polls `condition` until it holds or `limit` passed: a wait for a state of
// the server without a notification of its own.
bool wait_until(const std::function<bool()>& condition, Clock::duration limit = 15s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 engine(20240607);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
}

void make_zip(const fs::path& archive, const fs::path& item) {
    auto output = larkwell::sys::run_process("/usr/bin/7zz",
                                             {"a", "-tzip", "-bd", "-bso0", "-bsp0", archive.string(), item.string()});
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_EQ(output->exit_code, std::optional<int>(0)) << output->out << output->err;
}

// A small release on the loopback server: the application archive (with an
// incompressible payload, so that its paced delivery takes a few seconds) and
// one component; the feed at /release/latest-mac.yml, a tracking page at /track.
class InstallerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; scripts/test runs this under Xvfb";
        const fs::path src = temp_ / "src";
        write_file(src / "app" / "Olvenna.app" / "Contents" / "MacOS" / "Olvenna", "#!/bin/sh\necho hi\n");
        write_file(src / "app" / "Olvenna.app" / "Contents" / "Resources" / "payload.bin", random_bytes(256 * 1024));
        write_file(src / "nm" / "node_modules.asar_tmp", "asar bytes");
        app_zip_ = temp_ / "release" / APP_ARCHIVE;
        component_zip_ = temp_ / "release" / COMPONENT_ARCHIVE;
        ASSERT_NO_FATAL_FAILURE(make_zip(app_zip_, src / "app" / "Olvenna.app"));
        ASSERT_NO_FATAL_FAILURE(make_zip(component_zip_, src / "nm" / "node_modules.asar_tmp"));

        // About 2.5 s for the application archive: 8 KiB every 80 ms.
        server_.serve_bytes("/release/" + APP_ARCHIVE, larkwell::testing::read_file(app_zip_),
                            FileOptions::with(Delivery::paced(8192, 80ms)));
        server_.serve_bytes("/release/" + COMPONENT_ARCHIVE, larkwell::testing::read_file(component_zip_));
        server_.route("/track", [](const Request&) {
            return Reply::text(200, "<html><body>tracked</body></html>", "text/html");
        });

        // xdg-open stands in for the system's opener: it only notes what it was asked to open.
        write_file(stubs_ / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (temp_ / "opened.txt").string() + "'\nexit 0\n");
        fs::permissions(stubs_ / "xdg-open", fs::perms::owner_all);
    }

    void publish_feed(const std::string& component_md5) {
        const std::string feed =
            "version: 1.0.0\nfiles:\n  - url: " + APP_ARCHIVE +
            "\n    sha512: " + *larkwell::sys::calc_sha512(app_zip_, true) +
            "\n    size: " + std::to_string(fs::file_size(app_zip_)) +
            "\ncomponments:\n  - role: \"node_modules\"\n    version: 1.0.0\n    url: " + COMPONENT_ARCHIVE +
            "\n    md5: \"" + component_md5 + "\"\n    size: " + std::to_string(fs::file_size(component_zip_)) + "\n";
        server_.route("/release/latest-mac.yml", [feed](const Request&) { return Reply::text(200, feed); });
    }

    std::string component_md5() const { return *larkwell::sys::calc_md5(component_zip_, false); }
    std::string feed_url() const { return server_.url("/release/latest-mac.yml"); }
    std::string trace_url() const { return server_.url("/track"); }
    fs::path home() const { return temp_ / "home"; }

    // Every per-user folder in the sandbox; https (the configuration and
    // bug-report servers) goes to a proxy that refuses everything, so that
    // nothing leaves the machine; the stand-in opener first on the PATH.
    InstallerProcess::EnvChanges environment() const {
        const char* path = std::getenv("PATH");
        return {{"HOME", home().string()},
                {"XDG_DATA_HOME", (home() / ".local/share").string()},
                {"XDG_STATE_HOME", (home() / ".local/state").string()},
                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                {"XDG_CACHE_HOME", (home() / ".cache").string()},
                {"PATH", stubs_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"BROWSER", "true"},
                {"LANGUAGE", "en"},
                {"LC_ALL", "C.UTF-8"},
                {"TRACE_URL", trace_url()},
                {"FEED_URL", std::nullopt},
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

    // The same release at /fast/, delivered at full speed: the download
    // phase lasts well under a second.
    void publish_fast_release() {
        server_.serve_bytes("/fast/" + APP_ARCHIVE, larkwell::testing::read_file(app_zip_));
        server_.serve_bytes("/fast/" + COMPONENT_ARCHIVE, larkwell::testing::read_file(component_zip_));
        const std::string feed =
            "version: 1.0.0\nfiles:\n  - url: " + APP_ARCHIVE +
            "\n    sha512: " + *larkwell::sys::calc_sha512(app_zip_, true) +
            "\n    size: " + std::to_string(fs::file_size(app_zip_)) +
            "\ncomponments:\n  - role: \"node_modules\"\n    version: 1.0.0\n    url: " + COMPONENT_ARCHIVE +
            "\n    md5: \"" + component_md5() + "\"\n    size: " + std::to_string(fs::file_size(component_zip_)) + "\n";
        server_.route("/fast/latest-mac.yml", [feed](const Request&) { return Reply::text(200, feed); });
    }

    // The states of the tracking pages the server was asked for, in order.
    std::vector<std::string> tracked_states() const {
        std::vector<std::string> states;
        for (const auto& request : server_.requests_for("/track")) {
            const auto at = request.target.find("state=");
            if (at == std::string::npos) continue;
            states.push_back(request.target.substr(at + 6, request.target.find('&', at) - at - 6));
        }
        return states;
    }

    std::size_t archive_requests() const { return server_.requests_for("/release/" + APP_ARCHIVE).size(); }

    TempDir temp_;
    fs::path app_zip_, component_zip_;
    fs::path stubs_ = temp_ / "bin";
    HttpServer server_;
    // Credentials the installer does not have: every request is answered 407.
    HttpProxy closed_proxy_{{.user = "nobody", .password = "unknown"}};
};

TEST_F(InstallerWindow, ShowsTheDownloadThenSucceedsInstallsTheApplicationAndQuitsByItself) {
    publish_feed(component_md5());
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug", "--feed-url", feed_url()}, environment());

    // The download: the size probe, then the transfer itself.
    ASSERT_TRUE(wait_until([&] { return archive_requests() >= 2 || !installer.running(); })) << installer.output();
    ASSERT_TRUE(installer.running()) << installer.output();
    const auto [download, partway] = capture_until(
        "install-download.png", [](const View& v) { return v.download_partway(); },
        [&] { return installer.running(); });
    EXPECT_TRUE(partway) << describe(download) << "\n" << installer.output();

    // The success view: the page reports "success" to the tracker as it
    // shows it, then quits 300 ms later; quit_app ends the process 1.5 s after.
    ASSERT_TRUE(installer.wait_for_line("postStateToTracker " + trace_url() + "?state=success&nocache="))
        << installer.output();
    const auto [finished, success] = capture_until(
        "install-success.png", [](const View& v) { return v.success(); }, [&] { return installer.running(); });
    EXPECT_TRUE(success) << describe(finished) << "\n" << installer.output();

    EXPECT_TRUE(installer.wait_for_line("] quit app")) << installer.output();
    const auto status = installer.wait_exit();
    ASSERT_TRUE(status) << "the installer did not quit\n" << installer.output();
    ASSERT_TRUE(WIFEXITED(*status)) << installer.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << installer.output();

    const fs::path app = home() / "Applications" / "Olvenna.app";
    EXPECT_EQ(larkwell::testing::read_file(app / "Contents" / "MacOS" / "Olvenna"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(fs::file_size(app / "Contents" / "Resources" / "payload.bin"), 256u * 1024u);
    EXPECT_EQ(larkwell::testing::read_file(home() / ".local/share/Olvenna/com.olvenna.vantrel/node_modules.asar"),
              "asar bytes");
    EXPECT_EQ(larkwell::testing::read_file(temp_ / "opened.txt"), app.string() + "\n");
}

TEST_F(InstallerWindow, AComponentWithAWrongDigestEndsInTheErrorViewWithRetry) {
    // Every download of the component gives the same wrong digest, so the
    // installer asks the configuration server (refused here) and gives up.
    publish_feed("ffffffffffffffffffffffffffffffff");
    auto env = environment();
    env["FEED_URL"] = feed_url();
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);

    ASSERT_TRUE(installer.wait_for_line("postStateToTracker " + trace_url() + "?state=error&nocache="))
        << installer.output();
    EXPECT_TRUE(installer.wait_for_line("node_modules md5 not match: " + component_md5() +
                                        " != ffffffffffffffffffffffffffffffff"));
    EXPECT_TRUE(installer.wait_for_line("get md5 from alternate url error"));
    const auto [view, shown] = capture_until(
        "install-error.png", [](const View& v) { return v.error(); }, [&] { return installer.running(); });
    EXPECT_TRUE(shown) << describe(view) << "\n" << installer.output();

    // The error view stays: nothing is installed and the installer waits for Retry.
    EXPECT_TRUE(installer.running());
    EXPECT_FALSE(fs::exists(home() / "Applications" / "Olvenna.app"));
    EXPECT_FALSE(fs::exists(temp_ / "opened.txt"));
}

TEST_F(InstallerWindow, AFastDownloadStillRequestsEveryTrackingPageInOrderBeforeQuitting) {
    // Each navigation of the tracking window waits for the page before it:
    // the download page of a download that lasts a moment is requested
    // before the install page, and the success page before the process ends.
    publish_fast_release();
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug", "--feed-url", server_.url("/fast/latest-mac.yml")},
                               environment());
    const auto status = installer.wait_exit(60s);
    ASSERT_TRUE(status) << "the installer did not quit\n" << installer.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << installer.output();
    EXPECT_EQ(tracked_states(), (std::vector<std::string>{"Parsing", "Downloading", "Installing", "success"}))
        << installer.output();
    EXPECT_TRUE(fs::exists(home() / "Applications" / "Olvenna.app"));
}

// The installer window on an accessibility bus of the test's own: its views
// read as a screen reader reads them (AT-SPI), from the page's roles, names,
// values and live regions through WebKit.
class ScreenReaderWindow : public InstallerWindow {
protected:
    void SetUp() override {
        InstallerWindow::SetUp();
        if (IsSkipped()) return;
        if (!larkwell::testing::AccessibilityBus::available())
            GTEST_SKIP() << "AT-SPI is needed: at-spi2-core, dbus-daemon and python3-pyatspi (scripts/deps)";
        bus_.emplace(temp_ / "bus");
        ASSERT_TRUE(bus_->ready()) << "the accessibility bus did not start";
    }
    void TearDown() override { bus_.reset(); }

    InstallerProcess::EnvChanges environment() const {
        auto env = InstallerWindow::environment();
        for (auto& [key, value] : bus_->environment()) env[key] = value;
        return env;
    }

    // The first tree of the installer in which some node satisfies `wanted`,
    // within `limit`; the last tree read otherwise (or null).
    std::pair<nlohmann::json, bool> tree_until(InstallerProcess& installer,
                                               const std::function<bool(const nlohmann::json&)>& wanted,
                                               Clock::duration limit = 20s) {
        const auto deadline = Clock::now() + limit;
        nlohmann::json last;
        while (Clock::now() < deadline && installer.running()) {
            if (auto tree = bus_->tree(installer.pid())) {
                last = std::move(*tree);
                if (!larkwell::testing::find_nodes(last, wanted).empty()) return {last, true};
            }
            std::this_thread::sleep_for(100ms);
        }
        return {last, false};
    }

    // The release at /slow/, its application archive 8 KiB every `every`:
    // the download lasts as long as a screen reader needs to read its views.
    std::string publish_slow_release(std::chrono::milliseconds every) {
        server_.serve_bytes("/slow/" + APP_ARCHIVE, larkwell::testing::read_file(app_zip_),
                            FileOptions::with(Delivery::paced(8192, every)));
        server_.serve_bytes("/slow/" + COMPONENT_ARCHIVE, larkwell::testing::read_file(component_zip_));
        const std::string feed =
            "version: 1.0.0\nfiles:\n  - url: " + APP_ARCHIVE +
            "\n    sha512: " + *larkwell::sys::calc_sha512(app_zip_, true) +
            "\n    size: " + std::to_string(fs::file_size(app_zip_)) +
            "\ncomponments:\n  - role: \"node_modules\"\n    version: 1.0.0\n    url: " + COMPONENT_ARCHIVE +
            "\n    md5: \"" + component_md5() + "\"\n    size: " + std::to_string(fs::file_size(component_zip_)) + "\n";
        server_.route("/slow/latest-mac.yml", [feed](const Request&) { return Reply::text(200, feed); });
        return server_.url("/slow/latest-mac.yml");
    }
    std::size_t slow_archive_requests() const { return server_.requests_for("/slow/" + APP_ARCHIVE).size(); }

    std::optional<larkwell::testing::AccessibilityBus> bus_;
};

using larkwell::testing::find_nodes;
using larkwell::testing::text_of;
using Node = nlohmann::json;

bool has_role(const Node& node, std::string_view role) { return node.value("role", "") == role; }
std::string name_of(const Node& node) { return node.value("name", ""); }
std::string attribute(const Node& node, const std::string& key) {
    return node.contains("attributes") ? node["attributes"].value(key, "") : "";
}
// A live region of that politeness ("polite", "assertive") with some text in it.
bool live_region(const Node& node, std::string_view politeness) {
    return attribute(node, "live") == politeness && !text_of(node).empty();
}
// aria-valuetext as the engine gives it: the value's text, or an object
// attribute where its AT-SPI value has no text.
std::string value_text(const Node& node) {
    const std::string text = node.contains("value") ? node["value"].value("text", "") : "";
    return text.empty() ? attribute(node, "valuetext") : text;
}
std::string dump(const Node& tree) { return tree.dump(1).substr(0, 20000); }

TEST_F(ScreenReaderWindow, AScreenReaderGetsTheNamedProgressAndTheNamedQuitDialog) {
    // About 30 s of download: reading a whole tree takes a few seconds on a
    // busy machine.
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug", "--feed-url", publish_slow_release(1000ms)},
                               environment());
    ASSERT_TRUE(installer.wait_for_line("window main shown", 60s)) << installer.output();

    // The download: the bar is named by the status line and tells its value
    // as "<done> of <total>"; the status is in a polite live region; the
    // window is titled in the user's language.
    const auto download_bar = [](const Node& n) {
        return has_role(n, "progress bar") && value_text(n).find(" of ") != std::string::npos;
    };
    std::vector<Node> bars;
    const auto [downloading, seen] = tree_until(
        installer,
        [&](const Node& n) {
            if (has_role(n, "progress bar")) bars.push_back(n);
            return download_bar(n);
        },
        60s);
    ASSERT_TRUE(seen) << nlohmann::json(bars).dump(1) << installer.output();
    const Node bar = find_nodes(downloading, download_bar).front();
    EXPECT_NE(name_of(bar), "") << dump(bar);
    EXPECT_GE(bar["value"].value("current", -1.0), 0.0) << dump(bar);
    EXPECT_LE(bar["value"].value("current", 101.0), 100.0) << dump(bar);
    EXPECT_FALSE(find_nodes(downloading, [](const Node& n) { return live_region(n, "polite"); }).empty())
        << dump(downloading);
    EXPECT_FALSE(
        find_nodes(downloading, [](const Node& n) { return has_role(n, "frame") && name_of(n) == "Olvenna Installer"; })
            .empty())
        << dump(downloading);

    // The quit dialog is named by its question, and each control by what it does.
    ASSERT_TRUE(larkwell::testing::send_close_request(WINDOW_TITLE));
    const auto named_dialog = [](const Node& n) {
        return (has_role(n, "alert") || has_role(n, "dialog")) && !name_of(n).empty();
    };
    const auto [asking, dialog_seen] = tree_until(installer, named_dialog, 60s);
    ASSERT_TRUE(dialog_seen) << dump(asking) << installer.output();
    const Node dialog = find_nodes(asking, named_dialog).front();
    EXPECT_EQ(name_of(dialog), "Are you sure you want to exit the installation?") << dump(dialog);
    for (const std::string button : {"Exit", "Continue", "Close"})
        EXPECT_EQ(find_nodes(dialog, [&](const Node& n) { return has_role(n, "push button") && name_of(n) == button; })
                      .size(),
                  1u)
            << button << "\n"
            << dump(dialog);
    ASSERT_TRUE(bus_->press(installer.pid(), "Continue"));

    // The installation goes on to its end; the installer quits by itself.
    const auto status = installer.wait_exit(90s);
    ASSERT_TRUE(status) << installer.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << installer.output();
    EXPECT_NE(installer.output().find("state=success"), std::string::npos) << installer.output();
}

TEST_F(ScreenReaderWindow, AnErrorIsAnnouncedAtOnceAndExitDuringADownloadIsNotReportedAsOne) {
    // A feed that is not there: the error view's text is in an assertive
    // live region and Retry is named.
    auto env = environment();
    env["FEED_URL"] = server_.url("/missing/latest-mac.yml");
    {
        InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);
        const auto [failed, seen] = tree_until(
            installer, [](const Node& n) { return has_role(n, "push button") && name_of(n) == "Retry"; }, 60s);
        EXPECT_TRUE(seen) << dump(failed) << installer.output();
        EXPECT_FALSE(find_nodes(failed, [](const Node& n) { return live_region(n, "assertive"); }).empty())
            << dump(failed);
    }

    const auto pages_before = tracked_states().size();
    // Exit in the quit dialog during a download, pressed as a screen reader
    // presses it: the installation stops, the process ends with status 0, and
    // the tracking site never gets the error page.
    // About a minute of download, far more than the test needs.
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug", "--feed-url", publish_slow_release(2000ms)},
                               environment());
    ASSERT_TRUE(wait_until([&] { return slow_archive_requests() >= 2 || !installer.running(); }, 60s))
        << installer.output();
    ASSERT_TRUE(installer.wait_for_line("window main shown", 60s)) << installer.output();
    ASSERT_TRUE(larkwell::testing::send_close_request(WINDOW_TITLE));
    ASSERT_TRUE(
        tree_until(installer, [](const Node& n) { return has_role(n, "push button") && name_of(n) == "Exit"; }).second)
        << installer.output();
    ASSERT_TRUE(bus_->press(installer.pid(), "Exit"));
    const auto status = installer.wait_exit(60s);
    ASSERT_TRUE(status) << installer.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << installer.output();
    EXPECT_NE(installer.output().find("installation stopped"), std::string::npos) << installer.output();
    const auto states = tracked_states();
    EXPECT_EQ(std::count(states.begin() + static_cast<std::ptrdiff_t>(pages_before), states.end(), "error"), 0)
        << installer.output();
    EXPECT_FALSE(fs::exists(home() / "Applications" / "Olvenna.app"));
}

}  // namespace
