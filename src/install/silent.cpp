/*
 * Prints each install event to `out` as one JSON line, but throttles "Downloading" state events. A
 * progress event prints at once if `interval_` has passed since the last progress print; otherwise
 * it is held, and a newer one replaces it. The `flusher_` thread prints the held line once the
 * interval runs out. Any other event first prints the held line, so order is kept. `run_silent`
 * runs the install through this printer and turns the recorded finish event into an exit code.
 */
#include "install/silent.h"

#include "core/log.h"
#include "core/process_args.h"
#include "install/extra_app_info.h"
#include "install/install_command.h"
#include "install/profile.h"

namespace larkwell::install {

namespace {

// Only the "Downloading" state is throttled; other states of the same event print at once.
bool is_progress(std::string_view event, const nlohmann::ordered_json& payload) {
    if (event != INSTALL_STATE_CHANGED || !payload.is_object()) return false;
    auto state = payload.find("state");
    return state != payload.end() && state->is_string() && state->get_ref<const std::string&>() == "Downloading";
}

}  // namespace

SilentEventPrinter::SilentEventPrinter(std::ostream& out, std::chrono::milliseconds interval)
    : out_(out), interval_(interval), flusher_([this] { flusher(); }) {}

// `stopping_` is set under the lock so the flusher's wait predicates see it. The join comes before
// the final `flush`, so nothing else prints afterwards.
SilentEventPrinter::~SilentEventPrinter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
    flush();
}

std::string SilentEventPrinter::format_line(std::string_view event, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = event;
    line["payload"] = payload;
    // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void SilentEventPrinter::print_locked(const std::string& line) {
    out_ << line << '\n';
    out_.flush();
    ++printed_;
}

bool SilentEventPrinter::holding() const {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
}

std::size_t SilentEventPrinter::printed() const {
    std::lock_guard lock(mutex_);
    return printed_;
}

bool SilentEventPrinter::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string line = format_line(event, payload);
    std::lock_guard lock(mutex_);
    if (is_progress(event, payload)) {
        const auto now = std::chrono::steady_clock::now();
        // With a 500 ms interval: printed at 0 ms, held at 200 ms, replaced at 400 ms, then
        // printed by the flusher at 500 ms.
        if (!last_progress_ || now - *last_progress_ >= interval_) {
            pending_.reset();  // older than this one
            print_locked(line);
            last_progress_ = now;
        } else {
            pending_ = std::move(line);
            wake_.notify_all();
        }
        return true;
    }
    if (pending_) {
        print_locked(*pending_);
        pending_.reset();
        // Restarts the interval, so a progress event right after this one is held.
        last_progress_ = std::chrono::steady_clock::now();
    }
    print_locked(line);
    if (event == INSTALL_FINISHED && payload.is_object()) {
        InstallResult result;
        // A finish payload without "error" counts as failed.
        result.error = payload.value("error", true);
        if (auto message = payload.find("message"); message != payload.end() && message->is_string())
            result.message = message->get<std::string>();
        finished_ = result;
    }
    return true;
}

void SilentEventPrinter::flush() {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    print_locked(*pending_);
    pending_.reset();
    last_progress_ = std::chrono::steady_clock::now();
}

std::optional<InstallResult> SilentEventPrinter::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void SilentEventPrinter::flusher() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!pending_) {
            wake_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
            continue;
        }
        // `last_progress_` is always set whenever a line is held, because the first progress event
        // always prints.
        const auto due = *last_progress_ + interval_;
        if (wake_.wait_until(lock, due, [&] { return stopping_; })) break;
        // `emit` or `flush` may have printed or replaced the held line while the lock was
        // released, so both conditions are checked again.
        if (pending_ && std::chrono::steady_clock::now() >= *last_progress_ + interval_) {
            print_locked(*pending_);
            pending_.reset();
            last_progress_ = std::chrono::steady_clock::now();
        }
    }
}

int run_silent(const std::vector<std::string>& args, std::ostream& out, const Settings& settings) {
    if (process_args().empty()) set_process_args(args);
    const auto& profile = compiled_app_info();
    auto info = app_info_from_profile(profile);
    if (!info) {
        log::error(log::MAIN, "silent install: {}", info.error().message);
        return 1;
    }
    std::optional<InstallResult> result;
    {
        SilentEventPrinter printer(out);
        // False means another installation is already running.
        if (!install(*info, printer, settings)) {
            log::error(log::MAIN, "silent install: an installation is already running");
            return 1;
        }
        // Prints a final held progress line before the result is read.
        printer.flush();
        result = printer.finished();
    }
    // No finish event at all counts as failure.
    if (!result || result->error) return 1;
    if (auto extra = extra_info_text(profile)) write_extra_app_info(info->name, *extra);
    return 0;
}

}  // namespace larkwell::install
