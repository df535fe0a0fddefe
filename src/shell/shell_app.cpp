#include "shell/shell_app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

#include "core/log.h"
#include "core/task.h"
#include "shell/bridge_event_sink.h"
#include "shell/bridge_protocol.h"
#include "shell/bridge_script.h"
#include "shell/bundle.h"
#include "shell/commands.h"
#include "shell/page_origin.h"
#include "shell/web_window.h"
#include "shell/native_view.h"

namespace larkwell::shell {

namespace {

// The application handle given to the commands. Window operations requested
// from any thread are queued onto the event loop; the set of live labels is
// kept under a lock so that lookups answer from any thread.
class ShellHandle final : public AppHandle {
public:
    ShellHandle() : sink_([this](std::string script) { return post_to_bridged_windows(std::move(script)); }) {}

    void add_window(WebWindow* window) {
        std::lock_guard lock(mutex_);
        labels_.insert(window->label());
        windows_[window->label()] = window;  // main thread only reads windows_
    }
    void remove_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        labels_.erase(label);
        windows_.erase(label);
    }
    WebWindow* window(std::string_view label) {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }

    bool eval_in_window(std::string_view label, std::string script) override {
        if (!has_window(label) || !wxTheApp) return false;
        wxTheApp->CallAfter([this, label = std::string(label), script = std::move(script)] {
            if (WebWindow* w = window(label)) w->run_script(script);
        });
        return true;
    }

    bool navigate_window(std::string_view label, std::string script) override {
        if (!has_window(label) || !wxTheApp) return false;
        wxTheApp->CallAfter([this, label = std::string(label), script = std::move(script)] {
            if (WebWindow* w = window(label)) w->navigate(script);
        });
        return true;
    }

    void wait_for_navigations(std::chrono::milliseconds limit) override {
        // The queued navigations are handed to the windows by the event loop:
        // first let every call posted so far run.
        // Shared: the call may run after this wait has given up.
        auto posted = std::make_shared<std::promise<void>>();
        auto flushed = posted->get_future();
        if (!wxTheApp) return;
        wxTheApp->CallAfter([posted] { posted->set_value(); });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (flushed.wait_until(deadline) != std::future_status::ready) return;
        while (std::chrono::steady_clock::now() < deadline) {
            WebWindow* tracer = window(TRACER_WINDOW);
            if (!tracer || !tracer->navigating()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        log::warn(log::MAIN, "tracking pages still loading at exit");
    }

    bool close_main_window() override {
        if (!has_window(MAIN_WINDOW) || !wxTheApp) return false;
        wxTheApp->CallAfter([this] {
            if (WebWindow* w = window(MAIN_WINDOW)) w->close_without_asking();
        });
        return true;
    }

    events::EventSink& events() override { return sink_; }

    void stop_tasks() override {
        std::lock_guard lock(mutex_);
        if (tasks_) tasks_->request_stop();
    }
    // The task group of the running app; nullptr before it starts and after it ends.
    void set_tasks(TaskGroup* tasks) {
        std::lock_guard lock(mutex_);
        tasks_ = tasks;
    }

    void exit_process(int status) override {
        log::shutdown();
        std::fflush(nullptr);
        // The windows and the web views are not torn down: ending here is the
        // one way out of a running installer, and nothing is left to save.
        std::_Exit(status);
    }

private:
    bool has_window(std::string_view label) {
        std::lock_guard lock(mutex_);
        return labels_.contains(std::string(label));
    }

    // Events go only to the window that has the bridge; the tracking window
    // shows remote pages, which must not see installation details.
    bool post_to_bridged_windows(std::string script) { return eval_in_window(MAIN_WINDOW, std::move(script)); }

    std::mutex mutex_;
    std::set<std::string, std::less<>> labels_;
    std::map<std::string, WebWindow*> windows_;
    TaskGroup* tasks_ = nullptr;
    // Last: its flusher thread posts through the members above until the
    // sink joins it.
    BridgeEventSink sink_;
};

class ShellApp final : public wxApp {
public:
    ShellApp(ShellOptions options, ShellHandle& handle, const CommandTable& table)
        : options_(std::move(options)), handle_(handle), table_(table) {
        handle_.set_tasks(&commands_);
    }
    ~ShellApp() override { handle_.set_tasks(nullptr); }

    bool OnInit() override {
        SetExitOnFrameDelete(false);
        auto started = start();
        if (!started) {
            error_ = started.error().message;
            return false;
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    Result<> start() {
        if (options_.origin == BUNDLE_ORIGIN) {
            for (const auto& page : {options_.main_page, options_.trace_page}) {
                const BundleEntry* entry = find_bundle_entry(page);
                if (!entry) return fail("the page bundle has no " + page);
                if (auto bytes = inflate_entry(*entry); !bytes) return std::unexpected(bytes.error());
            }
        }
        WebWindowSpec main_spec{
            .label = std::string(MAIN_WINDOW),
            .title = options_.product_name,
            .title_from_page = true,
            .style = wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX,
            .client_size = wxSize(586, 380),
            .visible = true,
            // Shown once the page has drawn its first view (the page asks).
            .show_when_asked = true,
            .centred = true,
            .url = page_url(options_.origin, options_.main_page),
            .origin = options_.origin,
            .lock_to_origin = true,
            .veto_close = true,
            .user_script = std::string(BRIDGE_SCRIPT),
        };
        auto main_window = WebWindow::create(
            std::move(main_spec), [this](WebWindow& w, const std::string& m) { on_message(w, m); },
            [this](WebWindow& w) { w.run_script(event_script(CLOSE_REQUESTED_EVENT, nullptr)); });
        if (!main_window) return std::unexpected(main_window.error());
        track(*main_window);

        // The start-up hook: the tracking window, created after "main".
        WebWindowSpec tracer_spec{
            .label = std::string(TRACER_WINDOW),
            .title = std::string(TRACER_WINDOW),
            .visible = false,
            .url = page_url(options_.origin, options_.trace_page),
            .origin = options_.origin,
            .lock_to_origin = false,
            .veto_close = false,
            .user_script = {},
            // One web process less (about 150 MB); the tracking pages get
            // no part of the bridge (see WebWindowSpec).
            .shares_process_with = *main_window,
        };
        auto tracer = WebWindow::create(std::move(tracer_spec), nullptr, nullptr);
        if (!tracer) return std::unexpected(tracer.error());
        track(*tracer);
        return {};
    }

    void track(WebWindow* window) {
        handle_.add_window(window);
        window->Bind(wxEVT_DESTROY, [this, label = window->label(), window](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == window) handle_.remove_window(label);
            event.Skip();
        });
    }

    void on_message(WebWindow& window, const std::string& message) {
        auto call = parse_call(message);
        if (!call) {
            log::warn(log::MAIN, "{}", call.error().message);
            return;
        }
        const std::uint64_t id = call->id;
        if (call->command == SET_SIZE_COMMAND) {
            auto size = parse_set_size(call->args);
            if (size) window.SetClientSize(wxSize(size->width, size->height));
            window.run_script(reply_script(
                id, size ? CommandResult(nlohmann::json(nullptr)) : CommandResult(std::unexpected(size.error()))));
            return;
        }
        if (call->command == SHOW_COMMAND) {
            window.reveal();
            window.run_script(reply_script(id, CommandResult(nlohmann::json(nullptr))));
            return;
        }
        const std::string label = window.label();
        dispatch(
            table_, call->command, std::move(call->args),
            [this](std::function<void(std::stop_token)> work) { commands_.start(std::move(work)); },
            [this, id, label](CommandResult result) { handle_.eval_in_window(label, reply_script(id, result)); });
    }

    ShellOptions options_;
    ShellHandle& handle_;
    const CommandTable& table_;
    std::string error_;
    // Task commands (install, quit_app) run here; joined when the app ends.
    TaskGroup commands_;
};

}  // namespace

Result<int> run_shell(int argc, char** argv, ShellOptions options) {
    // Both live until the process ends (quit_app ends it without unwinding).
    static ShellHandle handle;
    static const CommandTable table = make_command_table(handle, CommandOptions{.feed_flag = options.feed_flag});

    auto* app = new ShellApp(std::move(options), handle, table);
    wxApp::SetInstance(app);
    paint_without_compositing();
    int wx_argc = argc;
    if (!wxEntryStart(wx_argc, argv)) return fail("cannot initialise the window system (no display?)");
    if (!app->CallOnInit()) {
        std::string error = app->error().empty() ? "the window shell did not start" : app->error();
        wxEntryCleanup();
        return fail(error);
    }
    const int status = app->OnRun();
    app->OnExit();
    wxEntryCleanup();
    return status;
}

}  // namespace larkwell::shell
