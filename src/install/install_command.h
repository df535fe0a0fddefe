// The install command: one installation at a time, the background bug-report
// configuration request, the feed-location override, the run, the error
// report on failure, exactly one "install_finished" per accepted call, and
// opening the installed application after success.
//
// Thread: call from any worker thread (never the UI thread: it blocks until the
// installation has ended). A call made while another runs returns at once and
// emits nothing.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"
#include "install/events.h"

namespace larkwell::install {

// `settings`: the run's; `args`: the process arguments as the entry point
// read them (program first), for the feed-location override ("--feed-url").
// Returns false when turned away because an installation is already running.
bool install(const AppInfo& info, EventSink& sink, const Settings& settings, const std::vector<std::string>& args);

}  // namespace larkwell::install
