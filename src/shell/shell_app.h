// The window shell: the wx application with the windows "main" and
// "TRACER_WINDOW", the bridge between "main" and the command table, and the
// event loop.
//
// run_shell() creates "main" (the page's entry, visible, centred, fixed size)
// and then, as the start-up hook, the invisible "TRACER_WINDOW" showing the
// placeholder page, then runs the event loop on the calling (main) thread until
// the process is ended by `quit_app`. Errors: the shell could not start (no
// display, no web view backend, a window not created, the bundle not
// servable); the caller stops the process with the text.
#pragma once

#include <string>

#include "core/command_line.h"
#include "core/error.h"

namespace larkwell::shell {

struct ShellOptions {
    std::string product_name;  // title of "main" until its page gives one
    std::string origin;        // BUNDLE_ORIGIN or DEV_SERVER_ORIGIN
    std::string main_page = "index.html";
    std::string trace_page = "trace.html";
    FeedFlag feed_flag = {};  // what the command line said of the feed, for the install command
};

// Returns the status of a loop that ended by itself (not the usual way out).
Result<int> run_shell(int argc, char** argv, ShellOptions options);

}  // namespace larkwell::shell
