/*
 * Tests of the shell's command table and of `dispatch`, run against FakeApp, which records window
 * scripts, window closes, task stops, exits and event names instead of acting on them. Most tests
 * build the real table with make_command_table and go through `call`. `call` starts task commands
 * on a jthread and joins it, so the answer is always filled in, or stays empty, by the time `call`
 * returns. The quit tests pair quit_app with HangingInstallation, an install blocked on a silent
 * server, to check that the process exit waits for the install to end. TRACE_URL and HOME are
 * changed inside single tests and then unset or restored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/log.h"
#include "core/uninterruptible.h"
#include "shell/command_args.h"
#include "shell/command_table.h"
#include "shell/commands.h"
#include "shell/js_escape.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/socket_io.h"
#include "system/platform.h"

namespace larkwell::shell {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the commands ask of the windows and the process.
class FakeApp final : public AppHandle {
public:
    // Keeps only the name of each emitted event, in emission order, and reports every emit as
    // delivered.
    class Sink final : public events::EventSink {
    public:
        bool emit(const events::Event& event) override {
            events.emplace_back(events::event_name(event));
            return true;
        }
        std::vector<std::string> events;
    };

    // Returns false without recording anything while windows_exist is false; that is how tests
    // simulate a missing window. Otherwise it records (label, script) pairs in call order.
    bool eval_in_window(std::string_view label, std::string script) override {
        if (!windows_exist) return false;
        scripts.emplace_back(std::string(label), std::move(script));
        return true;
    }
    // closed_main copies windows_exist, so it becomes true only when the close reports success.
    bool close_main_window() override {
        closed_main = windows_exist;
        return windows_exist;
    }
    events::EventSink& events() override { return sink; }
    // The counter is atomic because quit_app can call this from the task thread. The hook lets a
    // test decide when the stop reaches a running install.
    void stop_tasks() override {
        stop_requests.fetch_add(1);
        if (on_stop_tasks) on_stop_tasks();
    }
    // Runs on_exit before recording the status, so the hook sees shared state as it is at the
    // moment of exit. The process itself never ends here.
    void exit_process(int status) override {
        if (on_exit) on_exit();
        exit_status = status;
    }

    std::atomic<int> stop_requests{0};
    std::function<void()> on_stop_tasks;
    std::function<void()> on_exit;

    bool windows_exist = true;
    bool closed_main = false;
    // Stays empty until exit_process runs, which lets a test tell "never exited" apart from
    // "exited with 0".
    std::optional<int> exit_status;
    std::vector<std::pair<std::string, std::string>> scripts;
    Sink sink;
};

// A call through the real table; task commands run on a thread of their own,
// as on the task runtime, and the test waits for the answer.
struct Dispatched {
    // Empty when the reply callback was never invoked.
    std::optional<CommandResult> answer;
    bool ran_as_task = false;
};

// The StartTask callback marks the call as a task and starts the work on a jthread. Joining waits
// for the task's reply before returning. For sync commands and unknown names the worker is never
// started, so joinable() is false and the join is skipped.
Dispatched call(const CommandTable& table, std::string_view command, json args) {
    Dispatched out;
    std::jthread worker;
    dispatch(
        table, command, std::move(args),
        [&](std::function<void(std::stop_token)> work) {
            out.ran_as_task = true;
            worker = std::jthread(std::move(work));
        },
        [&](CommandResult result) { out.answer = std::move(result); });
    if (worker.joinable()) worker.join();
    return out;
}

// Gives the error message only when there is an answer and it is an error. A success or a missing
// answer yields "<no error>", so the expectation shows what happened instead.
std::string error_of(const Dispatched& d) {
    return d.answer && !*d.answer ? d.answer->error().message : std::string("<no error>");
}

TEST(Dispatch, UnknownCommandsFailWithTheirNameAndNothingRuns) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    // Lookup is by exact name: a case change, a trailing space, an empty name and a name absent
    // from the table all fail with the name echoed back.
    for (const char* name : {"Init", "init ", "", "window:set_size", "quit"}) {
        const Dispatched d = call(table, name, json::object());
        EXPECT_EQ(error_of(d), std::string("command ") + name + " not found");
        EXPECT_FALSE(d.ran_as_task);
    }
    // No command ran, so the main window was never touched.
    EXPECT_FALSE(app.closed_main);
}

TEST(CommandTableBuild, ASecondCommandOfTheSameNameIsRefusedAndTheFirstStays) {
    CommandTable table;
    table.add("init", CommandKind::sync, [](const json&) { return CommandResult(json("first")); });
    // Adding a name twice throws logic_error, and the table keeps the first entry's kind and
    // function.
    EXPECT_THROW(table.add("init", CommandKind::task, [](const json&) { return CommandResult(json("second")); }),
                 std::logic_error);
    const Command* found = table.find("init");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->kind, CommandKind::sync);
    // run takes the arguments and a stop token; a default token is enough for a sync command.
    EXPECT_EQ(*found->run(json::object(), {}), "first");
}

TEST(Dispatch, SyncCommandsAnswerInsideTheCallAndTaskCommandsGoToTheRuntime) {
    CommandTable table;
    std::thread::id ran_on;
    table.add("now", CommandKind::sync, [&](const json&) {
        ran_on = std::this_thread::get_id();
        return CommandResult(json(1));
    });
    table.add("later", CommandKind::task, [](const json& args) { return CommandResult(args.at("x")); });
    table.add("broken", CommandKind::task, [](const json&) -> CommandResult { throw std::runtime_error("boom"); });

    std::optional<CommandResult> answer;
    std::vector<std::function<void(std::stop_token)>> queued;
    // Queues the work instead of running it, so the test decides when the task runs.
    const StartTask start = [&](std::function<void(std::stop_token)> work) { queued.push_back(std::move(work)); };
    dispatch(table, "now", json::object(), start, [&](CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, 1);
    // A sync command runs on the calling thread and answers before dispatch returns.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(queued.empty());

    answer.reset();
    dispatch(table, "later", json{{"x", "y"}}, start, [&](CommandResult r) { answer = std::move(r); });
    EXPECT_FALSE(answer) << "a task command must not run inside the dispatch";
    ASSERT_EQ(queued.size(), 1u);
    // Running the queued work, here with an empty stop token, is what delivers the task's answer.
    queued.front()({});
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "y");

    const Dispatched broken = call(table, "broken", json::object());
    // An exception thrown by a task command becomes an error answer carrying the exception's
    // message.
    EXPECT_EQ(error_of(broken), "boom");
}

TEST(Dispatch, RunsEachCommandWhereTheTableSays) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    const std::vector<std::pair<const char*, CommandKind>> expected = {{"init", CommandKind::sync},
                                                                       {"log", CommandKind::sync},
                                                                       {"post_state_to_tracer", CommandKind::sync},
                                                                       {"write_extra_app_info", CommandKind::sync},
                                                                       {"install", CommandKind::task},
                                                                       {"quit_app", CommandKind::task}};
    for (const auto& [name, kind] : expected) {
        const Command* command = table.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->kind, kind) << name;
    }
}

TEST(CommandArgs, NameTheArgumentAndTheCommand) {
    struct Case {
        json args;
        std::string expected;
    };
    // An extra key is ignored. Each error gives the argument name, the command name and then the
    // reason; a non-object argument set fails before any key is looked up.
    const std::vector<Case> cases = {
        {json{{"url", "u"}, {"extra", 1}}, "u"},
        {json::object(), "invalid args `url` for command `post_state_to_tracer`: missing key"},
        {json{{"url", 5}}, "invalid args `url` for command `post_state_to_tracer`: expected a string, found number"},
        {json{{"url", nullptr}},
         "invalid args `url` for command `post_state_to_tracer`: expected a string, found null"},
        {json::array({"u"}), "invalid args `url` for command `post_state_to_tracer`: arguments are not an object"},
    };
    for (const auto& c : cases) {
        auto value = text_arg(c.args, "url", "post_state_to_tracer");
        // text_arg yields either the string or an error, and both are compared as text.
        EXPECT_EQ(value ? *value : value.error().message, c.expected) << c.args.dump();
    }
}

// The six string arguments that install requires.
json install_args() {
    return {{"name", "Olvenna"},   {"appId", "com.olvenna.app"}, {"feedUrl", "https://f.example/latest-mac.yml"},
            {"business", "video"}, {"product", "vantrel"},       {"brand", "olvenna"}};
}

TEST(InstallCommand, FailsOnAMissingOrMistypedArgumentBeforeAnyEvent) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    // Removing a key gives "missing key". A boolean in its place gives an error with the same
    // prefix; the reason text is not checked.
    for (const char* key : {"name", "appId", "feedUrl", "business", "product", "brand"}) {
        json missing = install_args();
        missing.erase(key);
        EXPECT_EQ(error_of(call(table, "install", missing)),
                  std::string("invalid args `") + key + "` for command `install`: missing key");
        json mistyped = install_args();
        mistyped[key] = true;
        EXPECT_THAT(error_of(call(table, "install", mistyped)),
                    HasSubstr(std::string("invalid args `") + key + "` for command `install`"));
    }
    // Argument checks fail before install emits anything.
    EXPECT_TRUE(app.sink.events.empty());
}

TEST(InitCommand, LogsAndAnswersTheTraceOverride) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    log::LogCapture capture;
    ::setenv("TRACE_URL", "https://t.example/x?\"q\"", 1);
    Dispatched set = call(table, "init", json::object());
    ::unsetenv("TRACE_URL");
    Dispatched unset = call(table, "init", json::object());

    ASSERT_TRUE(set.answer && *set.answer);
    // The answer is a JSON string whose text is itself a serialized JSON object.
    ASSERT_TRUE((*set.answer)->is_string()) << "init answers a JSON text, not an object";
    EXPECT_EQ(json::parse((*set.answer)->get<std::string>())["env"]["traceURL"], "https://t.example/x?\"q\"");
    ASSERT_TRUE(unset.answer && *unset.answer);
    EXPECT_EQ(**unset.answer, R"({"env":{"traceURL":""}})");
    // The log line ends with the URL, or with nothing when TRACE_URL is unset.
    EXPECT_THAT(capture.messages(log::MAIN),
                ElementsAre("start init installer app, https://t.example/x?\"q\"", "start init installer app, "));
}

TEST(InitCommand, TreatsATraceUrlThatIsNotUtf8AsUnset) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    log::LogCapture capture;
    ::setenv("TRACE_URL", "https://t.example/\xff", 1);
    Dispatched d = call(table, "init", json::object());
    ::unsetenv("TRACE_URL");
    ASSERT_TRUE(d.answer && *d.answer);
    EXPECT_EQ(**d.answer, R"({"env":{"traceURL":""}})");
    EXPECT_THAT(capture.messages(log::MAIN), ElementsAre("start init installer app, "));
}

TEST(LogCommand, WritesTheMessageUnchangedAtInformationLevel) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    log::LogCapture capture;
    // An empty message and one with format-like characters check that the text is written
    // verbatim.
    for (const char* message : {"frontend init", "", "two\nlines {} %s"}) {
        Dispatched d = call(table, "log", json{{"message", message}});
        ASSERT_TRUE(d.answer && *d.answer);
        EXPECT_TRUE((*d.answer)->is_null());
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].message, "");
    EXPECT_EQ(records[2].message, "two\nlines {} %s");
    for (const auto& r : records) {
        EXPECT_EQ(r.level, log::Level::info);
        EXPECT_EQ(r.target, log::MAIN);
    }
}

TEST(PostStateToTracer, LogsAndNavigatesTheTrackingWindowOnly) {
    FakeApp app;
    const CommandTable table = make_command_table(app);
    log::LogCapture capture;
    // The apostrophe and the query exercise escaping. The expected script comes from
    // tracer_navigation_script itself, not from a literal.
    const std::string url = "https://t.example/it's?state=Parsing&nocache=1";
    Dispatched d = call(table, "post_state_to_tracer", json{{"url", url}});
    ASSERT_TRUE(d.answer && *d.answer);
    EXPECT_TRUE((*d.answer)->is_null());
    ASSERT_EQ(app.scripts.size(), 1u);
    EXPECT_EQ(app.scripts[0].first, "TRACER_WINDOW");
    EXPECT_EQ(app.scripts[0].second, tracer_navigation_script(url));
    EXPECT_TRUE(capture.contains("postStateToTracker " + url));

    // With no windows the evaluation fails, and the error names the target window label.
    app.windows_exist = false;
    EXPECT_THAT(error_of(call(table, "post_state_to_tracer", json{{"url", url}})), HasSubstr("TRACER_WINDOW"));
}

TEST(QuitApp, ClosesMainThenExitsWithStatusZero) {
    FakeApp app;
    // A zero quit_delay keeps the test from waiting before the close and the exit.
    const CommandTable table = make_command_table(app, CommandOptions{.quit_delay = std::chrono::milliseconds(0)});
    log::LogCapture capture;
    Dispatched d = call(table, "quit_app", json::object());
    // quit_app runs as a task. Because call joins the task, the close and the exit status are
    // already recorded when it returns.
    EXPECT_TRUE(d.ran_as_task);
    EXPECT_TRUE(app.closed_main);
    EXPECT_EQ(app.exit_status, 0);
    EXPECT_TRUE(capture.contains("quit app"));
}

// An installation started through the table whose feed server accepts the
// connection and never answers: the run hangs in its first request until it
// is stopped. The test decides when the stop reaches it (`app.on_stop_tasks`).
class HangingInstallation {
public:
    // Members initialize first: the temporary HOME, the proxy variables, the listener and the
    // arguments. The body then points feedUrl at the listener's port and starts install on
    // thread_. Only after that does it route the app's stop_tasks to this run's stop token. In the
    // destructor, the body closes the listener first. Then thread_, declared last, is destroyed
    // first, which requests a stop and joins it before the variables and the home are restored.
    HangingInstallation(FakeApp& app, const CommandTable& table) {
        args_["feedUrl"] = "http://127.0.0.1:" + std::to_string(port_) + "/latest-mac.yml";
        dispatch(
            table, "install", args_, [&](std::function<void(std::stop_token)> work) { thread_ = std::jthread(work); },
            [&](CommandResult) { answered_.store(true); });
        app.on_stop_tasks = [this] { stop(); };
    }
    ~HangingInstallation() { ::close(listener_); }

    // Until the run asks the server for its feed.
    bool fetching(const log::LogCapture& capture) const {
        // Polls the capture every 5 ms, for up to 30 s, for the line naming the feed URL. It is
        // true only if the line appeared and install has not answered, meaning the run is still
        // hanging in the request.
        const std::string line = "start get feed info from " + args_["feedUrl"].get<std::string>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!capture.contains(line) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return capture.contains(line) && !answered_.load();
    }
    // Requests a stop through the token of the jthread running install.
    void stop() { thread_.request_stop(); }
    bool answered() const { return answered_.load(); }

private:
    larkwell::testing::TempDir home_;
    larkwell::testing::EnvVar home_var_{"HOME", home_.path().string()};
    larkwell::testing::EnvVar closed_https_{"HTTPS_PROXY", "http://127.0.0.1:1"};
    larkwell::testing::EnvVar no_http_{"HTTP_PROXY", std::nullopt};
    // port_ must be declared before listener_, since members initialize in declaration order and
    // listen_loopback writes the port it bound into port_.
    std::uint16_t port_ = 0;
    const int listener_ = larkwell::testing::io::listen_loopback(0, port_);  // never accepts
    json args_ = install_args();
    std::atomic<bool> answered_{false};
    std::jthread thread_;
};

TEST(QuitApp, StopsARunningInstallationAndExitsOnceItHasEnded) {
    FakeApp app;
    const CommandTable table = make_command_table(app, CommandOptions{.quit_delay = std::chrono::milliseconds(0)});
    log::LogCapture capture;
    HangingInstallation installing(app, table);
    ASSERT_TRUE(installing.fetching(capture)) << "the installation ended before it could be stopped";

    Dispatched quit = call(table, "quit_app", json::object());
    // quit_app asked the app to stop its tasks exactly once.
    EXPECT_EQ(app.stop_requests.load(), 1);
    EXPECT_EQ(app.exit_status, 0);
    // The install answered before call returned, so the exit came after the task ended.
    EXPECT_TRUE(installing.answered()) << "the installation ended before the process exits";
    EXPECT_TRUE(capture.contains("installation stopped"));
    EXPECT_FALSE(capture.contains("failed to install app")) << "a stop is no failure to report";
    // A stopped run still emits a state change and a finish event, and nothing else.
    EXPECT_THAT(app.sink.events, ElementsAre("install_state_changed", "install_finished"));
}

TEST(QuitApp, AnInstallationInItsSwapPastTheStopLimitIsWaitedForBeforeTheProcessExits) {
    // The run is in its swap when Exit comes: it sees the stop only once the
    // swap has ended, well past the stop limit.
    FakeApp app;
    // The stop limit is 50 ms and the swap limit 30 s. The swap below lasts about 500 ms, which is
    // past the first limit but well inside the second.
    const CommandTable table = make_command_table(app, CommandOptions{.quit_delay = std::chrono::milliseconds(0),
                                                                      .stop_limit = std::chrono::milliseconds(50),
                                                                      .swap_limit = std::chrono::seconds(30)});
    log::LogCapture capture;
    HangingInstallation installing(app, table);
    ASSERT_TRUE(installing.fetching(capture)) << "the installation ended before it could be stopped";
    std::atomic<bool> swapped{false};
    // Kept in an optional so the swapping thread can end the uninterruptible section with reset().
    std::optional<Uninterruptible> swap;
    swap.emplace();
    std::jthread swapping;  // joined before `installing` goes
    // Replaces the direct stop. A thread waits 500 ms, marks the swap done, ends the section and
    // only then stops the install, so the stop arrives about ten times past the 50 ms limit.
    app.on_stop_tasks = [&] {
        swapping = std::jthread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            swapped.store(true);
            swap.reset();
            installing.stop();
        });
    };
    std::optional<bool> swapped_at_exit;
    // Records whether the swap had ended at the moment exit_process ran.
    app.on_exit = [&] { swapped_at_exit = swapped.load(); };

    Dispatched quit = call(table, "quit_app", json::object());
    EXPECT_EQ(app.exit_status, 0);
    EXPECT_EQ(swapped_at_exit, true) << "the process exited inside the swap";
    // The 50 ms limit is logged as 0.05 s. The swap ended inside its 30 s limit, so no swap
    // timeout is logged.
    EXPECT_TRUE(capture.contains("the installation did not stop within 0.05 s"));
    EXPECT_FALSE(capture.contains("the swap of the installation did not end"));
}

TEST(QuitApp, FailsAndDoesNotExitWhenMainIsMissing) {
    FakeApp app;
    app.windows_exist = false;
    const CommandTable table = make_command_table(app, CommandOptions{.quit_delay = std::chrono::milliseconds(0)});
    Dispatched d = call(table, "quit_app", json::object());
    // Closing main fails, and the error mentions main. exit_status stays empty, so quit_app did
    // not go on to exit.
    EXPECT_THAT(error_of(d), HasSubstr("main"));
    EXPECT_FALSE(app.exit_status);
}

}  // namespace
}  // namespace larkwell::shell

namespace larkwell::shell {
namespace {

// HOME points at a temporary directory, so get_appdata_dir resolves inside it. The directory for
// "Olvenna" is created first. HOME is restored only if it was set before the test.
TEST(WriteExtraAppInfo, WritesTheInfoIntoTheProductsDataDirectoryAndIgnoresEmptyInfo) {
    larkwell::testing::TempDir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    FakeApp app;
    const CommandTable table = make_command_table(app);
    auto dir = sys::get_appdata_dir("Olvenna");
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);

    // Empty info writes no file but still answers successfully.
    Dispatched empty = call(table, "write_extra_app_info", json{{"name", "Olvenna"}, {"info", ""}});
    EXPECT_TRUE(empty.answer && *empty.answer);
    EXPECT_FALSE(std::filesystem::exists(*dir / "app-extra-info.json"));

    Dispatched written =
        call(table, "write_extra_app_info", json{{"name", "Olvenna"}, {"info", R"({"channel":"web"})"}});
    EXPECT_TRUE(written.answer && *written.answer);
    // The info is written byte for byte, with no reformatting.
    EXPECT_EQ(larkwell::testing::read_file(*dir / "app-extra-info.json"), R"({"channel":"web"})");

    // No directory is created for "Missing", so the write has nowhere to go.
    Dispatched nowhere = call(table, "write_extra_app_info", json{{"name", "Missing"}, {"info", "{}"}});
    EXPECT_TRUE(nowhere.answer && *nowhere.answer) << "a failed write still answers null";
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace larkwell::shell
