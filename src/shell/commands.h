// The installer's command table: init, log, post_state_to_tracer and
// write_extra_app_info (sync, main thread), install and quit_app (tasks).
//
// Commands reach the windows and the process through AppHandle, which the
// window layer implements (and tests fake). The handle and the table live as
// long as the process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/command_line.h"
#include "core/settings.h"
#include "events/events.h"
#include "shell/command_table.h"

namespace larkwell::shell {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view TRACER_WINDOW = "TRACER_WINDOW";

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Queues `script` for evaluation in the current page of the window
    // `label`. False when there is no such window. Any thread.
    virtual bool eval_in_window(std::string_view label, std::string script) = 0;
    // Queues `script`, which navigates the window `label` elsewhere, behind
    // the navigations queued before it: it runs once their pages have loaded
    // or failed (or a bound passed), so every page is requested in order.
    // False when there is no such window. Any thread.
    virtual bool navigate_window(std::string_view label, std::string script) {
        return eval_in_window(label, std::move(script));
    }
    // Blocks until the navigations queued so far have loaded, failed or
    // timed out, or `limit` passed. A worker thread only (the event loop
    // carries the navigations out).
    virtual void wait_for_navigations(std::chrono::milliseconds limit) { (void)limit; }
    // Queues the closing of "main", without telling the page. False when the
    // window is missing or the request cannot be queued. Any thread.
    virtual bool close_main_window() = 0;
    // Where install events go (to the page). Any thread.
    virtual events::EventSink& events() = 0;
    // Asks every running task command (an installation) to stop, through the
    // stop token its task was given; does not wait. Any thread.
    virtual void stop_tasks() = 0;
    // Ends the process with `status` (the real handle never returns).
    virtual void exit_process(int status) = 0;
};

struct CommandOptions {
    std::chrono::milliseconds quit_delay{1500};
    // How long quit_app waits beyond `quit_delay` for tracking pages still
    // queued (the success page is requested before the process ends).
    std::chrono::milliseconds tracking_wait{5000};
    const Settings* settings = &build_settings();
    FeedFlag feed_flag = {};  // what the command line said of the feed, for the install command
    // quit_app: how long a running installation has to stop (a request in
    // flight ends within about a second, a swap within a moment), and how
    // much longer a swap still under way then gets before the process exits.
    std::chrono::milliseconds stop_limit{std::chrono::seconds(10)};
    std::chrono::milliseconds swap_limit{std::chrono::seconds(120)};
};

CommandTable make_command_table(AppHandle& app, CommandOptions options = {});

// The answer of `init`: the JSON text {"env":{"traceURL":<trace_url>}}.
std::string init_answer(std::string_view trace_url);
// TRACE_URL, or empty when unset or not UTF-8.
std::string trace_url_from_env();

}  // namespace larkwell::shell
