/*
 * Prints installation events as JSON lines and runs the windowless installation.
 * SilentEventPrinter hands every event to its CoalescingSink, whose callback is print(); print()
 * formats, writes and counts under one mutex and keeps the last install result. run_silent()
 * builds the install arguments from the compiled profile, runs the installation through the
 * printer, flushes it, then picks the exit code from the result and any stop signal.
 */
#include "silent/silent.h"

#include "core/log.h"
#include "events/event_json.h"
#include "install/extra_app_info.h"
#include "install/install_command.h"
#include "silent/profile.h"
#include "system/stop_signals.h"

namespace larkwell::silent {

SilentEventPrinter::SilentEventPrinter(std::ostream& out, std::chrono::milliseconds interval)
    : out_(out), events_([this](const events::Event& event) { return print(event); }, interval) {}

std::string SilentEventPrinter::format_line(const events::Event& event) {
    nlohmann::ordered_json line;
    line["event"] = events::event_name(event);
    line["payload"] = events::payload_json(event);
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool SilentEventPrinter::emit(const events::Event& event) { return events_.emit(event); }

void SilentEventPrinter::flush() { events_.flush(); }

bool SilentEventPrinter::holding() const { return events_.holding(); }

std::size_t SilentEventPrinter::printed() const {
    std::lock_guard lock(mutex_);
    return printed_;
}

std::optional<events::InstallResult> SilentEventPrinter::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool SilentEventPrinter::print(const events::Event& event) {
    // Formatting runs outside the lock; only the write, flush and counters are serialised, so
    // lines from different threads never interleave.
    const std::string line = format_line(event);
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
    ++printed_;
    // Each install result overwrites the previous one, so finished() gives the last.
    if (const auto* result = std::get_if<events::InstallResult>(&event)) finished_ = *result;
    return true;
}

int run_silent(const FeedFlag& feed_flag, std::ostream& out, const Settings& settings) {
    const auto& profile = compiled_app_info();
    auto info = app_info_from_profile(profile);
    if (!info) {
        log::error(log::MAIN, "silent install: {}", info.error().message);
        return 1;
    }
    std::optional<events::InstallResult> result;
    sys::StopSignalWatcher signals;
    {
        // The printer is destroyed at the end of this block, joining its flusher, before the exit
        // code is decided.
        SilentEventPrinter printer(out);
        if (!install::install(*info, printer, settings, feed_flag, signals.token())) {
            log::error(log::MAIN, "silent install: an installation is already running");
            return 1;
        }
        // Prints a held-back "Downloading" line before the result is read.
        printer.flush();
        result = printer.finished();
    }
    // Stopped by SIGINT or SIGTERM: the shell's convention, 128 + the signal;
    // unless the installation had succeeded before (the signal came while
    // the cache was emptied), which is a success.
    const bool succeeded = result && !result->error;
    // SIGINT (2) gives 130, SIGTERM (15) gives 143.
    if (const auto signal = signals.signal(); signal && !succeeded) return 128 + *signal;
    if (!succeeded) return 1;
    // Written only after a success, under the profile's name; the write's outcome does not change
    // the exit code.
    if (auto extra = extra_info_text(profile)) install::write_extra_app_info(info->name, *extra);
    return 0;
}

}  // namespace larkwell::silent
