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
#include <vector>

#include "core/settings.h"
#include "install/events.h"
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
    // Queues the closing of "main", without telling the page. False when the
    // window is missing or the request cannot be queued. Any thread.
    virtual bool close_main_window() = 0;
    // Where install events go (to the page). Any thread.
    virtual install::EventSink& events() = 0;
    // Ends the process with `status` (the real handle never returns).
    virtual void exit_process(int status) = 0;
};

struct CommandOptions {
    std::chrono::milliseconds quit_delay{1500};
    const Settings* settings = &build_settings();
    std::vector<std::string> args = {};  // the process arguments (program first), for the feed override
};

CommandTable make_command_table(AppHandle& app, CommandOptions options = {});

// The answer of `init`: the JSON text {"env":{"traceURL":<trace_url>}}.
std::string init_answer(std::string_view trace_url);
// TRACE_URL, or empty when unset or not UTF-8.
std::string trace_url_from_env();

}  // namespace larkwell::shell
