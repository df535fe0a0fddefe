// One installation run: reads the feed, prepares the data, components and
// cache directories, downloads every component (the application archive
// last in the list) in parallel while it reports progress, installs the
// components, writes the registry and hands over to the application step.
//
// Events (through `sink`): "Parsing"; "Downloading" 0.0/0; one "Downloading"
// per progress message (min(S, T) / T × 100 with S the sum of the latest
// byte counts per role, T the feed's total size); "Installing" per component;
// "Installing" for "installer". Every download progress event is delivered
// before the first "Installing" event; none after the run returned.
//
// Thread: blocks its caller; starts one task per component and a progress
// task. Not reentrant: the install command runs one at a time.
#pragma once

#include "core/error.h"
#include "core/settings.h"
#include "install/events.h"

namespace larkwell::install {

// Errors are the texts the user sees: "Failed to parse yml", "Download
// failed", the directory, component and application errors, the refusal of
// an unsafe role, name or id, or the free-space shortage.
Result<> run_install(const AppInfo& info, EventSink& sink, const Settings& settings = build_settings());

}  // namespace larkwell::install
