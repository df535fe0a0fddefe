// One installation run: reads the feed, prepares the data, components and
// cache directories, and moves every archive one way: fetched into the cache
// (install/component_download.h) while the progress is reported, staged
// beside its place (stage/), swapped in all together (swap/), listed in the
// registry (install/registry.h), and deleted with the rest of the cache.
//
// Everything the run owns lives in its RunContext (run_context.h); every path
// comes from its Layout (layout.h).
//
// Events (through `sink`): "Parsing"; "Downloading" 0.0/0; "Downloading"
// whenever the downloaded byte count changed (install/progress_reporter.h),
// and once more when the downloads have ended; "Installing" per component;
// "Installing" with the role feed::APP_ROLE for the application. Every
// download progress event is delivered before the first "Installing" event;
// none after the run returned.
//
// Thread: blocks its caller; starts one task per download and a progress
// task, and joins them all before it returns. A stop requested on `stop` ends
// the downloads and the run with the error "cancelled". Not reentrant: the
// install command runs one at a time.
#pragma once

#include <functional>
#include <stop_token>

#include "core/error.h"
#include "core/settings.h"
#include "events/events.h"
#include "install/app_info.h"

namespace larkwell::install {

// Errors are the texts the user sees: "Failed to parse yml", "Download
// failed", the directory, component and application errors, the refusal of
// an unsafe role, name or id, or the free-space shortage; each with its kind.
// `settings`: the run's (the caller's own, never read from the build here).
// `installed`, when given, is called once on this thread as soon as
// everything is in place and the registry written, before the cache is
// emptied (removing a gigabyte's archive takes half a second here) and with
// the lock still held: telling the user and opening the application need not
// wait for it. After it the run succeeds.
Result<> run_install(const AppInfo& info, events::EventSink& sink, const Settings& settings, std::stop_token stop = {},
                     const std::function<void()>& installed = {});

}  // namespace larkwell::install
