// Starts the real installer executable under the X display of the test run and
// checks the shell from the outside: the bridge round trip (through the test
// page, which only the tests' own executable embeds), the tracking window following
// post_state_to_tracer, the vetoed close request, quit_app's exit, and the real
// page reaching its error view. Screenshots go to tests/artifacts/.
// Skips itself when there is no DISPLAY.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer_process.h"
#include "screen_capture.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkwell::testing::InstallerProcess;
using larkwell::testing::Rect;
using larkwell::testing::Rgb;
using Clock = std::chrono::steady_clock;

const std::string WINDOW_TITLE = "Olvenna Installer";
// The shipped theme's primary button (Continue, Retry), dark enough for its white text.
constexpr Rgb BUTTON{0x14, 0x80, 0x74};
// The greens of the shipped slides.
constexpr Rgb SLIDE{0x16, 0xA8, 0x98};

// Polls `condition` until it holds or `limit` passed: a wait for a state
// (a picture, a count of log lines) that sends no notification of its own.
bool wait_until(const std::function<bool()>& condition, Clock::duration limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The quit dialog's footer inside the window: the band with Exit and
// Continue, on the dialog's white, clear of the slides and the content.
Rect dialog_footer(const Rect& window) {
    const int dialog_left = (window.width - 436) / 2;
    const int dialog_bottom = (window.height + 156) / 2;
    return {window.x + dialog_left, window.y + dialog_bottom - 60, 436, 52};
}

// Pixels of the primary button in the dialog's footer, left and right half;
// nullopt when the window cannot be read.
std::optional<std::pair<int, int>> footer_buttons() {
    const auto window = larkwell::testing::find_window_rect(WINDOW_TITLE);
    if (!window) return std::nullopt;
    const Rect footer = dialog_footer(*window);
    const auto image = larkwell::testing::capture_screen(footer);
    if (!image) return std::nullopt;
    const int half = footer.width / 2;
    return std::pair{count_near(*image, {0, 0, half, footer.height}, BUTTON),
                     count_near(*image, {half, 0, footer.width - half, footer.height}, BUTTON)};
}

bool dialog_shown() {
    const auto buttons = footer_buttons();
    return buttons && buttons->first + buttons->second > 1000;
}

// Query parameter `key` of `query`, percent-decoded ('+' stays '+').
std::string query_param(const std::string& query, const std::string& key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        const std::size_t amp = std::min(query.find('&', pos), query.size());
        const std::string pair = query.substr(pos, amp - pos);
        if (pair.starts_with(key + "=")) {
            std::string out;
            for (std::size_t i = key.size() + 1; i < pair.size(); ++i) {
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    out += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += pair[i];
                }
            }
            return out;
        }
        pos = amp + 1;
    }
    return {};
}

// The tracking server: records the query of every request to /track. Its
// page looks for the installer's bridge as the site's own scripts could and
// reports what it found to /probe: "absent", or "present" after it has used
// the bridge to navigate the tracking window to the state "from-tracker".
class TrackServer {
public:
    TrackServer() {
        server_.route("/track", [this](const larkwell::testing::Request& req) {
            std::lock_guard lock(mutex_);
            states_.push_back(query_param(req.query, "state"));
            queries_.push_back(query_param(req.query, "q"));
            changed_.notify_all();
            return larkwell::testing::Reply::text(200, std::string(TRACK_PAGE), "text/html");
        });
        server_.route("/probe", [this](const larkwell::testing::Request& req) {
            std::lock_guard lock(mutex_);
            probes_.push_back(query_param(req.query, "bridge"));
            changed_.notify_all();
            return larkwell::testing::Reply::text(200, "", "text/plain");
        });
    }
    std::string url() const { return server_.url("/track"); }
    std::string origin() const { return server_.base_url(); }

    std::optional<std::string> wait_for_state(const std::string& state) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> query;
        changed_.wait_for(lock, 60s, [&] {
            for (std::size_t i = 0; i < states_.size(); ++i)
                if (states_[i] == state) return query = queries_[i], true;
            return false;
        });
        return query;
    }

    // What the first tracking page found of the bridge; nullopt when no page
    // reported within a minute.
    std::optional<std::string> wait_for_probe() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return !probes_.empty(); })) return std::nullopt;
        return probes_.front();
    }

private:
    static constexpr std::string_view TRACK_PAGE = R"(<html><title>tracked</title><body>tracked<script>
var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkwell;
if (channel) channel.postMessage(JSON.stringify({id: 1, command: 'post_state_to_tracer',
  args: {url: location.origin + '/track?state=from-tracker'}}));
new Image().src = '/probe?bridge=' + (channel || window.__LARKWELL__ ? 'present' : 'absent');
</script></body></html>)";

    larkwell::testing::HttpServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> states_;
    std::vector<std::string> queries_;
    std::vector<std::string> probes_;
};

// The web content processes (WebKitWebProcess) among the descendants of
// `pid`, read from /proc.
int web_processes_under(pid_t pid) {
    std::map<pid_t, std::vector<std::pair<pid_t, std::string>>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].emplace_back(std::stoi(name), text.substr(open + 1, close - open - 1));
    }
    int count = 0;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        for (const auto& [child, command] : children[at]) {
            count += command.starts_with("WebKitWebProces") ? 1 : 0;
            todo.push_back(child);
        }
    }
    return count;
}

void screenshot(const std::string& name) {
    fs::create_directories(LARKWELL_ARTIFACTS_DIR);
    const std::string command =
        "import -window root '" + (fs::path(LARKWELL_ARTIFACTS_DIR) / name).string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "screenshot failed (is imagemagick installed?)";
}

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; scripts/test runs this under Xvfb";
    }
    InstallerProcess::EnvChanges environment() const {
        return {{"HOME", home_.path().string()},
                {"XDG_STATE_HOME", (home_.path() / "state").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"TRACE_URL", tracker_.url()},
                {"LANGUAGE", "en"},
                // GDK reads the keyboard through XInput 2, which never carries
                // the key events send_key() makes; with core events it does.
                {"GDK_CORE_DEVICE_EVENTS", "1"},
                {"LARKWELL_TEST_PAGE", ""}};
    }

    // A feed request that never ends: the page stays on the slides.
    std::string hanging_feed() {
        feed_.route("/hang/latest-mac.yml", [](const larkwell::testing::Request&) {
            larkwell::testing::Reply reply;
            reply.delivery = larkwell::testing::Delivery::hanging();
            return reply;
        });
        return feed_.url("/hang/latest-mac.yml");
    }

    larkwell::testing::TempDir home_;
    TrackServer tracker_;
    larkwell::testing::HttpServer feed_;
};

TEST_F(ShellWindow, BridgeTrackingCloseRequestAndQuitWorkFromThePage) {
    auto env = environment();
    env["LARKWELL_TEST_PAGE"] = "__test__/bridge.html";
    InstallerProcess installer(LARKWELL_TEST_PAGES_INSTALLER_EXE, {"--debug"}, env);

    auto ready = installer.wait_for_line("test page: ready ");
    ASSERT_TRUE(ready) << installer.output();
    const auto results = nlohmann::json::parse(ready->substr(ready->find("ready ") + 6));
    EXPECT_EQ(results["setSize"]["ok"], true);
    EXPECT_EQ(results["show"]["ok"], true);
    ASSERT_EQ(results["init"]["ok"], true);
    EXPECT_EQ(nlohmann::json::parse(results["init"]["value"].get<std::string>())["env"]["traceURL"], tracker_.url());
    EXPECT_EQ(results["wrongCase"]["error"], "command Init not found");
    EXPECT_EQ(results["missingArg"]["error"], "invalid args `appId` for command `install`: missing key");
    EXPECT_EQ(results["ipcIsReadOnly"], true);
    EXPECT_EQ(results["trace"]["ok"], true);
    EXPECT_TRUE(installer.wait_for_line("start init installer app, " + tracker_.url()));

    // The invisible window exists and went exactly where it was sent.
    EXPECT_TRUE(installer.wait_for_line("window TRACER_WINDOW created"));
    EXPECT_EQ(tracker_.wait_for_state("Parsing"), "'</script>\xE2\x80\xA8");
    EXPECT_TRUE(installer.wait_for_line("window TRACER_WINDOW loaded " + tracker_.url() + "?state=Parsing&q="))
        << installer.output();
    screenshot("shell-test-page.png");

    // The close button is refused and reported to the page, which still gets
    // answers afterwards; then its quit_app ends the process with status 0.
    // The window carries its page's title (the real page's is translated).
    ASSERT_TRUE(larkwell::testing::send_close_request("Bridge test page"));
    EXPECT_TRUE(installer.wait_for_line("test page: close requested")) << installer.output();
    EXPECT_TRUE(installer.wait_for_line("test page: answered after close request true")) << installer.output();
    auto quit = installer.wait_for_line_at("] quit app");
    ASSERT_TRUE(quit) << installer.output();
    const auto status = installer.wait_exit();
    const auto elapsed = Clock::now() - quit->second;
    ASSERT_TRUE(status) << installer.output();
    ASSERT_TRUE(WIFEXITED(*status)) << installer.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_GE(elapsed, 1400ms) << "quit_app waits 1.5 s before it exits";
}

TEST_F(ShellWindow, TheRealPageStartsAnInstallationAndShowsItsOutcome) {
    // A feed address that answers 404: the installation fails quickly, and
    // the page reports the error state to the tracking window.
    auto env = environment();
    env["FEED_URL"] = tracker_.origin() + "/missing/latest-mac.yml";
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);

    EXPECT_TRUE(installer.wait_for_line("start init installer app, " + tracker_.url())) << installer.output();
    EXPECT_TRUE(installer.wait_for_line("frontend init")) << installer.output();
    // "Parsing" and "error" are posted a few milliseconds apart; the second
    // navigation waits for the first page, so both reach the server.
    EXPECT_TRUE(installer.wait_for_line("postStateToTracker " + tracker_.url() + "?state=Parsing&nocache="));
    EXPECT_TRUE(tracker_.wait_for_state("Parsing")) << installer.output();
    EXPECT_TRUE(tracker_.wait_for_state("error")) << installer.output();
    EXPECT_TRUE(installer.wait_for_line("window TRACER_WINDOW loaded " + tracker_.url() + "?state=error&nocache="));
    screenshot("shell-real-page.png");

    // Return on the error view retries at once: no Tab first, no click.
    ASSERT_TRUE(wait_until([&] { return larkwell::testing::find_window_rect(WINDOW_TITLE).has_value(); }));
    ASSERT_TRUE(larkwell::testing::send_key(WINDOW_TITLE, "Return"));
    EXPECT_TRUE(wait_until([&] { return count_of(installer.output(), "] frontend init") >= 2; }, 15s))
        << installer.output();
    EXPECT_TRUE(installer.running());
}

TEST_F(ShellWindow, TheTrackingPagesShareThePagesWebProcessButNotItsBridge) {
    // One web content process serves both windows (the tracking window's own
    // process cost about 150 MB); the tracking site's scripts still find no
    // way into the installer: neither the bridge's message handler nor its
    // script are there, so their call never reaches a command.
    auto env = environment();
    env["FEED_URL"] = hanging_feed();
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);
    EXPECT_TRUE(tracker_.wait_for_state("Parsing")) << installer.output();
    EXPECT_EQ(tracker_.wait_for_probe(), "absent") << installer.output();
    EXPECT_TRUE(installer.wait_for_line("window TRACER_WINDOW shares the web process of window main"))
        << installer.output();
    EXPECT_EQ(web_processes_under(installer.pid()), 1) << installer.output();
    // Given the time a leaked call would need to come back.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(installer.output().find("state=from-tracker"), std::string::npos) << installer.output();
    EXPECT_TRUE(installer.running());
}

TEST_F(ShellWindow, TheWindowAppearsWithItsFirstViewAlreadyDrawn) {
    // The window stays concealed until its page has painted the first
    // view: from the moment it is on the screen, its slide area shows the
    // slide (the shipped cyan theme), never the frame's grey or a blank white
    // page. The feed request hangs, so the page stays on the slides. (A bare
    // X server shows a newly exposed window black until the client has drawn
    // it; such pictures are neither blank nor drawn and are let pass.)
    auto env = environment();
    env["FEED_URL"] = hanging_feed();
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);
    // Each look opens a display connection: the looks start once the
    // installer has its own, and leave the server room to serve it.
    ASSERT_TRUE(installer.wait_for_line("window main created")) << installer.output();
    const auto on_screen = [](const std::optional<larkwell::testing::Rect>& r) { return r && r->x >= 0 && r->y >= 0; };
    std::optional<larkwell::testing::Rect> window;
    const auto deadline = Clock::now() + 30s;
    while (!on_screen(window = larkwell::testing::find_window_rect(WINDOW_TITLE)) && Clock::now() < deadline &&
           installer.running())
        std::this_thread::sleep_for(3ms);
    ASSERT_TRUE(on_screen(window)) << installer.output();
    const auto appeared = Clock::now();

    const larkwell::testing::Rect slide{window->x + 20, window->y + 20, 250, 200};
    int drawn_pictures = 0;
    bool last_drawn = false;
    // Pictures are taken for 600 ms, and on until the slide is drawn (a busy
    // machine may take longer to draw; what matters is that no picture is blank).
    for (int n = 0; Clock::now() < appeared + 600ms || (!last_drawn && Clock::now() < appeared + 15s); ++n) {
        auto image = larkwell::testing::capture_screen(slide);
        ASSERT_TRUE(image);
        const larkwell::testing::Rect all{0, 0, image->width(), image->height()};
        const int total = image->width() * image->height();
        const int blank = count_near(*image, all, {0xFF, 0xFF, 0xFF}) + count_near(*image, all, {0xD6, 0xD6, 0xD6}, 30);
        last_drawn = count_near(*image, all, SLIDE, 40) > total / 2;
        drawn_pictures += last_drawn ? 1 : 0;
        if (n == 0 || blank > total / 3)
            larkwell::testing::save_png(*image, fs::path(LARKWELL_ARTIFACTS_DIR) / "shell-first-view.png");
        ASSERT_LE(blank, total / 3)
            << "a blank picture "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - appeared).count()
            << " ms after the window appeared\n"
            << installer.output();
    }
    EXPECT_GT(drawn_pictures, 0);
    EXPECT_TRUE(last_drawn) << "the slide is on the screen";
    EXPECT_TRUE(installer.wait_for_line("window main shown")) << installer.output();
    EXPECT_EQ(installer.output().find("shown without its page asking"), std::string::npos) << installer.output();
}

TEST_F(ShellWindow, InArabicTheQuitDialogIsMirrored) {
    // The page lays itself out right to left for an Arabic system: the quit
    // dialog's primary button (Continue) sits at the left end of its footer,
    // where it is at the right end in left-to-right languages. The feed
    // request hangs, so the page stays on the slides.
    //
    // The web view takes its language from the C library's locale: an
    // Arabic one is compiled into the test's folder (LOCPATH), so the
    // machine needs no installed locales, only localedef and its sources.
    const fs::path locales = home_.path() / "locales";
    fs::create_directories(locales);
    const std::string make_locale =
        "localedef -i ar_EG -f UTF-8 '" + (locales / "ar_EG.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(make_locale.c_str()) != 0 || !fs::exists(locales / "ar_EG.UTF-8"))
        GTEST_SKIP() << "localedef cannot build an Arabic locale here";
    auto env = environment();
    env["FEED_URL"] = hanging_feed();
    env["LOCPATH"] = locales.string();
    env["LC_ALL"] = "ar_EG.UTF-8";
    env["LANGUAGE"] = "ar";
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);
    ASSERT_TRUE(installer.wait_for_line("window main shown")) << installer.output();
    ASSERT_TRUE(larkwell::testing::send_close_request(WINDOW_TITLE));
    // Waits for the state (the dialog drawn), however busy the machine is.
    std::pair<int, int> buttons{0, 0};
    const bool shown = wait_until([&] {
        const auto seen = footer_buttons();
        if (seen) buttons = *seen;
        return buttons.first > 1000;
    });
    if (const auto window = larkwell::testing::find_window_rect(WINDOW_TITLE))
        if (const auto image = larkwell::testing::capture_screen(*window))
            larkwell::testing::save_png(*image, fs::path(LARKWELL_ARTIFACTS_DIR) / "shell-rtl-dialog.png");
    EXPECT_TRUE(shown) << "Continue at the left (" << buttons.first << " pixels left, " << buttons.second << " right)\n"
                       << installer.output();
    EXPECT_LT(buttons.second, buttons.first / 10);
}

TEST_F(ShellWindow, KeysReachThePageFromTheStartAndTheQuitDialogAnswersEscape) {
    // No Tab, no click: the web view holds the keyboard focus once the
    // window is shown. Escape closes the quit dialog each time it is open.
    auto env = environment();
    env["FEED_URL"] = hanging_feed();
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);
    ASSERT_TRUE(installer.wait_for_line("window main shown")) << installer.output();
    EXPECT_EQ(installer.output().find("cannot give the page the keyboard focus"), std::string::npos);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(larkwell::testing::send_close_request(WINDOW_TITLE));
        ASSERT_TRUE(wait_until(dialog_shown)) << "round " << round << "\n" << installer.output();
        ASSERT_TRUE(larkwell::testing::send_key(WINDOW_TITLE, "Escape"));
        EXPECT_TRUE(wait_until([] { return !dialog_shown(); }, 10s))
            << "Escape left the dialog open in round " << round << "\n"
            << installer.output();
    }
    EXPECT_TRUE(installer.running());
}

// Whether an X server answers on display `number` at its socket file or at
// the abstract socket of the same name: the abstract one is shared by every
// /tmp of the machine (containers with a /tmp of their own among them), so a
// free lock file alone does not mean a free display.
bool display_taken(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const bool abstract : {false, true}) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        close(fd);
        if (answered) return true;
    }
    return fs::exists("/tmp/.X" + std::to_string(number) + "-lock");
}

// An X server of the test's own with a window manager from Debian (openbox)
// on it; DISPLAY points there while the fixture lives.
class ManagedWindow : public ShellWindow {
protected:
    void SetUp() override {
        ShellWindow::SetUp();
        if (IsSkipped()) return;
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/openbox"))
            GTEST_SKIP() << "Xvfb and openbox are needed (scripts/deps installs them)";
        const char* display = std::getenv("DISPLAY");
        saved_display_ = display ? display : "";
        // A display number nobody answers on, from a spread-out range (other
        // test runs on the machine pick their own); the server is ours once it
        // answers there, or it failed to start and the next number is tried.
        std::mt19937 engine(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<int> numbers(200, 899);
        for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) {
            const int number = numbers(engine);
            if (display_taken(number)) continue;
            server_.emplace("/usr/bin/Xvfb",
                            std::vector<std::string>{":" + std::to_string(number), "-noreset", "-screen", "0",
                                                     "1024x768x24", "-nolisten", "tcp"},
                            InstallerProcess::EnvChanges{});
            if (wait_until([&] { return display_taken(number) || !server_->running(); }, 15s) && server_->running())
                display_ = ":" + std::to_string(number);
            else
                server_.reset();
        }
        ASSERT_FALSE(display_.empty()) << "no X server of the test's own started";
        setenv("DISPLAY", display_.c_str(), 1);
        manager_.emplace("/usr/bin/openbox", std::vector<std::string>{},
                         InstallerProcess::EnvChanges{{"DISPLAY", display_}, {"HOME", home_.path().string()}});
        ASSERT_TRUE(wait_until(larkwell::testing::window_manager_running)) << display_ << "\n" << manager_->output();
    }
    void TearDown() override {
        manager_.reset();
        server_.reset();
        if (!saved_display_.empty()) setenv("DISPLAY", saved_display_.c_str(), 1);
    }

    std::optional<InstallerProcess> server_, manager_;
    std::string display_, saved_display_;
};

TEST_F(ManagedWindow, UnderAWindowManagerTheWindowAppearsCentredAndPainted) {
    // A burst of pictures of the whole screen from the start, a few
    // milliseconds apart: each one shows either nothing of the installer, or
    // its window at the centre with the slide painted: never the manager's
    // frame around an undrawn client area, a grey or white box, or the window
    // somewhere else first.
    const auto screen = larkwell::testing::screen_rect();
    ASSERT_TRUE(screen);
    larkwell::testing::ScreenReader reader;
    const auto empty = reader.capture(*screen);
    ASSERT_TRUE(empty);
    const Rgb background = empty->at(screen->width / 2, screen->height / 2);

    auto env = environment();
    env["FEED_URL"] = hanging_feed();
    env["DISPLAY"] = display_;
    InstallerProcess installer(LARKWELL_INSTALLER_EXE, {"--debug"}, env);
    int pictures = 0, painted = 0, undrawn = 0;
    std::chrono::milliseconds first_undrawn{}, last_undrawn{};
    std::optional<larkwell::testing::Image> undrawn_picture, first_painted;
    std::optional<Clock::time_point> shown, first_seen;
    std::string failure;
    const auto started = Clock::now();
    while (failure.empty() && installer.running() && (!shown || Clock::now() < *shown + 1500ms) && pictures < 20000) {
        const auto image = reader.capture(*screen);
        ASSERT_TRUE(image);
        ++pictures;
        if (!shown && installer.output().find("window main shown") != std::string::npos) shown = Clock::now();
        // What differs from the empty screen.
        int left = image->width(), top = image->height(), right = -1, bottom = -1;
        for (int y = 0; y < image->height(); y += 2)
            for (int x = 0; x < image->width(); x += 2)
                if (!larkwell::testing::near(image->at(x, y), background, 2)) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        if (right < 0) continue;  // nothing shown yet
        if (!first_seen) first_seen = Clock::now();
        const Rect box{left, top, right - left + 1, bottom - top + 1};
        const int dx = std::abs(box.x + box.width / 2 - screen->width / 2);
        const int dy = std::abs(box.y + box.height / 2 - screen->height / 2);
        // The slide band: below the title bar, inside the window's top part.
        const Rect slide{box.x + 20, box.y + 40, std::min(250, box.width - 40), 150};
        const int area = slide.width * slide.height;
        const int blank =
            count_near(*image, slide, {0xFF, 0xFF, 0xFF}) + count_near(*image, slide, {0xD6, 0xD6, 0xD6}, 30);
        const bool drawn = count_near(*image, slide, SLIDE, 40) > area / 2;
        painted += drawn ? 1 : 0;
        // The manager's frame around a client area not drawn (black on this
        // server, where the window's own background is missing or empty):
        // counted over the whole burst, so the failure tells how long it lasts.
        if (!drawn) {
            last_undrawn = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *first_seen);
            // Kept, and written after the burst (as the first painted one):
            // writing it here would leave a gap of tens of milliseconds.
            if (++undrawn == 1) {
                first_undrawn = last_undrawn;
                undrawn_picture = *image;
            }
        }
        if (dx > 40 || dy > 40 || box.width < 500 || blank > area / 3) {
            failure = "picture " + std::to_string(pictures) + ": box " + std::to_string(box.x) + "," +
                      std::to_string(box.y) + " " + std::to_string(box.width) + "x" + std::to_string(box.height) +
                      ", " + std::to_string(blank) + " of " + std::to_string(area) + " slide pixels blank, " +
                      (drawn ? "slide drawn" : "slide not drawn") + ", " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *first_seen).count()) +
                      " ms after the window first showed";
            larkwell::testing::save_png(*image, fs::path(LARKWELL_ARTIFACTS_DIR) / "shell-managed-wrong.png");
        } else if (painted == 1 && drawn) {
            first_painted = *image;
        }
    }
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(failure, "") << pictures << " pictures in " << span << " ms\n" << installer.output();
    EXPECT_TRUE(shown) << installer.output();
    EXPECT_GT(painted, 0) << pictures << " pictures\n" << installer.output();
    std::printf("%d pictures in %lld ms, one every %.1f ms; the frame around an undrawn client area in %d\n", pictures,
                static_cast<long long>(span), pictures ? static_cast<double>(span) / pictures : 0.0, undrawn);
    if (first_painted)
        larkwell::testing::save_png(*first_painted, fs::path(LARKWELL_ARTIFACTS_DIR) / "shell-managed-first.png");
    if (undrawn_picture)
        larkwell::testing::save_png(*undrawn_picture, fs::path(LARKWELL_ARTIFACTS_DIR) / "shell-managed-undrawn.png");
    EXPECT_EQ(undrawn, 0) << "the manager's frame around an undrawn client area in " << undrawn << " of " << pictures
                          << " pictures, from " << first_undrawn.count() << " to " << last_undrawn.count()
                          << " ms after the window first showed (shell-managed-undrawn.png)\n"
                          << installer.output();
    EXPECT_EQ(installer.output().find("shown without its page asking"), std::string::npos) << installer.output();
}

}  // namespace
