// The install command: one installation at a time, the background bug-report
// configuration request, the feed-location override, the run, the error
// report on failure, exactly one "install_finished" per accepted call, and
// opening the installed application after success. A success is told and
// the application opened before the cache is emptied; the call returns (and
// the next may run) once it is.
//
// Thread: call from any worker thread (never the UI thread: it blocks until the
// installation has ended). A call made while another runs returns at once and
// emits nothing.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/command_line.h"
#include "core/settings.h"
#include "install/app_info.h"
#include "events/events.h"

namespace larkwell::install {

// `settings`: the run's; `feed_flag`: what the command line said of the feed,
// from which (with the environment and the disk, read afresh) the call works
// out the feed-location override;
// `stop`: asked to stop, the run ends as soon as it can ("installation
// stopped" in the log, no error report, an "install_finished" with the error
// of kind cancelled): downloads keep what they have for a later run, a swap in
// progress completes or is put back, the lock is released.
// Returns false when turned away because an installation is already running.
bool install(const AppInfo& info, events::EventSink& sink, const Settings& settings, const FeedFlag& feed_flag,
             std::stop_token stop = {});

// Waits until no installation of this process is running, at most `limit`;
// false when one still runs then.
bool wait_until_no_installation(std::chrono::milliseconds limit);

}  // namespace larkwell::install
