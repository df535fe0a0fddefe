// Starts the real installer executable under the X display of the test run and
// checks the shell from the outside: the bridge round trip (through the test
// page, which only the tests' own executable embeds), the tracking window following
// post_state_to_tracer, the vetoed close request, quit_app's exit, and the real
// page reaching its error view. Screenshots go to tests/artifacts/.
// Skips itself when there is no DISPLAY.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "screen_capture.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The installer as a child process; its standard output and error are read
// line by line so the test can wait for log lines.
class Installer {
public:
    // `exe`: the product executable, or the one carrying the shell's test pages.
    Installer(const std::map<std::string, std::string>& env, std::vector<std::string> args,
              std::string exe = LARKWELL_INSTALLER_EXE) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(exe.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            std::string partial;
            while (true) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                partial.append(buffer, static_cast<std::size_t>(n));
                std::size_t eol;
                while ((eol = partial.find('\n')) != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(partial.substr(0, eol));
                    arrivals_.push_back(Clock::now());
                    partial.erase(0, eol + 1);
                    changed_.notify_all();
                }
            }
            close(fd);
            std::lock_guard lock(mutex_);
            eof_ = true;
            changed_.notify_all();
        });
    }

    ~Installer() {
        if (!status_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    // The first line containing `text` and the time it arrived; nullopt when
    // the process ended or `limit` passed first (a hang guard, not a timing).
    std::optional<std::pair<std::string, Clock::time_point>> wait_for_line(const std::string& text,
                                                                           Clock::duration limit = 60s) {
        std::unique_lock lock(mutex_);
        std::optional<std::pair<std::string, Clock::time_point>> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) {
                    found = std::pair{lines_[i], arrivals_[i]};
                    return true;
                }
            }
            return eof_;
        });
        return found;
    }

    // Waits for the process to end (its output closes first).
    int wait_exit() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 60s, [&] { return eof_; });
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        return status;
    }

    bool running() { return !status_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> arrivals_;
    bool eof_ = false;
    std::optional<int> status_;
};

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

// The tracking server: records the query of every request to /track.
class TrackServer {
public:
    TrackServer() {
        server_.route("/track", [this](const larkwell::testing::Request& req) {
            std::lock_guard lock(mutex_);
            states_.push_back(query_param(req.query, "state"));
            queries_.push_back(query_param(req.query, "q"));
            changed_.notify_all();
            return larkwell::testing::Reply::text(200, "<html><title>tracked</title><body>tracked</body></html>",
                                                  "text/html");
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

private:
    larkwell::testing::HttpServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> states_;
    std::vector<std::string> queries_;
};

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
    std::map<std::string, std::string> environment() const {
        return {{"HOME", home_.path().string()},
                {"XDG_STATE_HOME", (home_.path() / "state").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"TRACE_URL", tracker_.url()},
                {"LARKWELL_TEST_PAGE", ""}};
    }

    larkwell::testing::TempDir home_;
    TrackServer tracker_;
};

TEST_F(ShellWindow, BridgeTrackingCloseRequestAndQuitWorkFromThePage) {
    auto env = environment();
    env["LARKWELL_TEST_PAGE"] = "__test__/bridge.html";
    Installer installer(env, {"--debug"}, LARKWELL_TEST_PAGES_INSTALLER_EXE);

    auto ready = installer.wait_for_line("test page: ready ");
    ASSERT_TRUE(ready) << installer.output();
    const auto results = nlohmann::json::parse(ready->first.substr(ready->first.find("ready ") + 6));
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
    ASSERT_TRUE(larkwell::testing::send_close_request("Olvenna Installer"));
    EXPECT_TRUE(installer.wait_for_line("test page: close requested")) << installer.output();
    EXPECT_TRUE(installer.wait_for_line("test page: answered after close request true")) << installer.output();
    auto quit = installer.wait_for_line("] quit app");
    ASSERT_TRUE(quit) << installer.output();
    const int status = installer.wait_exit();
    const auto elapsed = Clock::now() - quit->second;
    ASSERT_TRUE(WIFEXITED(status)) << installer.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(elapsed, 1400ms) << "quit_app waits 1.5 s before it exits";
}

TEST_F(ShellWindow, TheRealPageStartsAnInstallationAndShowsItsOutcome) {
    // A feed address that answers 404: the installation fails quickly, and
    // the page reports the error state to the tracking window.
    auto env = environment();
    env["FEED_URL"] = tracker_.origin() + "/missing/latest-mac.yml";
    Installer installer(env, {"--debug"});

    EXPECT_TRUE(installer.wait_for_line("start init installer app, " + tracker_.url())) << installer.output();
    EXPECT_TRUE(installer.wait_for_line("frontend init")) << installer.output();
    // "Parsing" and "error" are posted a few milliseconds apart; the later
    // navigation replaces the earlier one, so only the last is sure to load.
    EXPECT_TRUE(installer.wait_for_line("postStateToTracker " + tracker_.url() + "?state=Parsing&nocache="));
    EXPECT_TRUE(tracker_.wait_for_state("error")) << installer.output();
    EXPECT_TRUE(installer.wait_for_line("window TRACER_WINDOW loaded " + tracker_.url() + "?state=error&nocache="));
    screenshot("shell-real-page.png");
    EXPECT_TRUE(installer.running());
}

TEST_F(ShellWindow, TheWindowAppearsWithItsFirstViewAlreadyDrawn) {
    // The window stays out of sight until its page has painted the first
    // view: from the moment it is on the screen, its slide area shows the
    // slide (the shipped cyan theme), never the frame's grey or a blank white
    // page. The feed request hangs, so the page stays on the slides. (A bare
    // X server shows a newly exposed window black until the client has drawn
    // it; such pictures are neither blank nor drawn and are let pass.)
    larkwell::testing::HttpServer feed;
    feed.route("/hang/latest-mac.yml", [](const larkwell::testing::Request&) {
        larkwell::testing::Reply reply;
        reply.delivery = larkwell::testing::Delivery::hanging();
        return reply;
    });
    auto env = environment();
    env["FEED_URL"] = feed.url("/hang/latest-mac.yml");
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    Installer installer(env, {"--debug"});
    // Each look opens a display connection: the looks start once the
    // installer has its own, and leave the server room to serve it.
    ASSERT_TRUE(installer.wait_for_line("window main created")) << installer.output();
    const auto on_screen = [](const std::optional<larkwell::testing::Rect>& r) { return r && r->x >= 0 && r->y >= 0; };
    std::optional<larkwell::testing::Rect> window;
    const auto deadline = Clock::now() + 30s;
    while (!on_screen(window = larkwell::testing::find_window_rect("Olvenna Installer")) && Clock::now() < deadline &&
           installer.running())
        std::this_thread::sleep_for(3ms);
    ASSERT_TRUE(on_screen(window)) << installer.output();
    const auto appeared = Clock::now();

    const larkwell::testing::Rect slide{window->x + 20, window->y + 20, 250, 200};
    int drawn_pictures = 0;
    bool last_drawn = false;
    for (int n = 0; Clock::now() < appeared + 600ms; ++n) {
        auto image = larkwell::testing::capture_screen(slide);
        ASSERT_TRUE(image);
        const larkwell::testing::Rect all{0, 0, image->width(), image->height()};
        const int total = image->width() * image->height();
        const int blank = count_near(*image, all, {0xFF, 0xFF, 0xFF}) + count_near(*image, all, {0xD6, 0xD6, 0xD6}, 30);
        last_drawn = count_near(*image, all, {0x16, 0xA8, 0x98}, 40) > total / 2;  // the slide's greens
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
    EXPECT_TRUE(last_drawn) << "the slide is on the screen after 600 ms";
    EXPECT_TRUE(installer.wait_for_line("window main shown")) << installer.output();
    EXPECT_EQ(installer.output().find("shown without its page asking"), std::string::npos) << installer.output();
}

TEST_F(ShellWindow, InArabicTheQuitDialogIsMirrored) {
    // The page lays itself out right to left for an Arabic system: the quit
    // dialog's primary button (Continue, the theme's cyan) sits at the left
    // end of its footer, where it is at the right end in left-to-right
    // languages. The feed request hangs, so the page stays on the slides.
    larkwell::testing::HttpServer feed;
    feed.route("/hang/latest-mac.yml", [](const larkwell::testing::Request&) {
        larkwell::testing::Reply reply;
        reply.delivery = larkwell::testing::Delivery::hanging();
        return reply;
    });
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
    env["FEED_URL"] = feed.url("/hang/latest-mac.yml");
    env["LOCPATH"] = locales.string();
    env["LC_ALL"] = "ar_EG.UTF-8";
    env["LANGUAGE"] = "ar";
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    Installer installer(env, {"--debug"});
    ASSERT_TRUE(installer.wait_for_line("window main shown")) << installer.output();
    ASSERT_TRUE(larkwell::testing::send_close_request("Olvenna Installer"));
    const larkwell::testing::Rgb primary{0x20, 0xCD, 0xB9};
    std::optional<larkwell::testing::Image> image;
    int left = 0, right = 0;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline && left + right < 1000;) {
        std::this_thread::sleep_for(50ms);
        const auto window = larkwell::testing::find_window_rect("Olvenna Installer");
        if (!window || !(image = larkwell::testing::capture_screen(*window))) continue;
        // The footer band of the dialog lies in the lower middle of the window.
        const int half = image->width() / 2;
        const int top = image->height() / 2;
        left = count_near(*image, {0, top, half, image->height() - top}, primary);
        right = count_near(*image, {half, top, image->width() - half, image->height() - top}, primary);
    }
    ASSERT_TRUE(image);
    larkwell::testing::save_png(*image, fs::path(LARKWELL_ARTIFACTS_DIR) / "shell-rtl-dialog.png");
    EXPECT_GT(left, 1000) << "Continue at the left (" << left << " pixels left, " << right << " right)\n"
                          << installer.output();
    EXPECT_LT(right, left / 10);
}

}  // namespace
