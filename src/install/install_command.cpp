#include "install/install_command.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "feed/feed_location.h"
#include "install/run_context.h"
#include "install/run_install.h"
#include "report/bug_report_config.h"
#include "report/error_report.h"
#include "system/platform.h"

namespace larkwell::install {

namespace {

std::atomic<bool> RUNNING_INSTALL{false};

// Clears RUNNING_INSTALL on every way out, exceptions included, and wakes
// whoever waits for the installation to end.
class RunningFlag {
public:
    ~RunningFlag() {
        RUNNING_INSTALL.store(false);
        RUNNING_INSTALL.notify_all();
    }
};

void emit_finished(events::EventSink& sink, const events::InstallResult& result) {
    try {
        if (!sink.emit_finished(result)) log::warn(log::MAIN, "failed to emit install_finished");
    } catch (const std::exception& e) {
        log::warn(log::MAIN, "failed to emit install_finished: {}", e.what());
    } catch (...) {
        log::warn(log::MAIN, "failed to emit install_finished");
    }
}

void report_failure(report::ReportAddress& address, const AppInfo& info, const std::string& version,
                    const Settings& settings) {
    std::unique_lock lock(address.mutex, std::try_to_lock);
    if (!lock.owns_lock() || address.url.empty()) return;
    log::info(log::MAIN, "report error to {}", address.url);
    (void)report::report_error_to_server(address.url, log::file_path(), info.appId, info.name, version, settings);
}

}  // namespace

bool wait_until_no_installation(std::chrono::milliseconds limit) {
    // Polled: std::atomic::wait has no time limit, and quitting must not hang
    // on a run that does not end.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (RUNNING_INSTALL.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool install(const AppInfo& arguments, events::EventSink& sink, const Settings& settings, const FeedFlag& feed_flag,
             std::stop_token stop) {
    if (RUNNING_INSTALL.exchange(true)) return false;
    const RunningFlag running;

    const std::string version = settings.version;
    report::ReportAddress address;
    // The command never waits for its answer; it only tries the address when
    // a report is due. The task is stopped and joined when the command
    // returns, before the address it writes to goes.
    Task<void> config_task = report::start_bug_report_config_task(arguments.appId, version, address, settings);

    AppInfo info = arguments;
    if (auto location = feed::get_feed_url_from_env(feed_flag)) info.feedUrl = *location;
    log::info(log::MAIN, "install {}/{}/{}, name: {}, {}, feed {}", info.business, info.product, info.brand, info.name,
              info.appId, info.feedUrl);

    // Success is told, and the application opened, as soon as everything is
    // in place; the run then empties its cache, the lock and the running flag
    // still held.
    bool told = false;
    const auto installed = [&] {
        told = true;
        emit_finished(sink, {.error = false, .message = std::nullopt});
        // The bundle the application step unpacked; its outcome does not matter.
        if (auto layout = Layout::for_product(info)) (void)sys::open_with_system(layout->app.installed_app);
    };
    Result<> outcome;
    try {
        outcome = run_install(info, sink, settings, stop, installed);
    } catch (const std::exception& e) {
        outcome = fail(std::string("task failed: ") + e.what());
    }

    // Only emptying the cache follows success; nothing it meets undoes it.
    if (told) return true;
    if (!outcome && (outcome.error().kind == ErrorKind::cancelled || stop.stop_requested())) {
        // Asked for, not a failure: nothing to report to the bug-report server.
        log::warn(log::MAIN, "installation stopped");
        emit_finished(sink, {.error = true, .message = outcome.error().message});
        return true;
    }
    if (!outcome) {
        log::error(log::MAIN, "failed to install app: {}", outcome.error().message);
        report_failure(address, info, version, settings);
        emit_finished(sink, {.error = true, .message = outcome.error().message});
        return true;
    }

    installed();
    return true;
}

}  // namespace larkwell::install
