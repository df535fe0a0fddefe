#include "install/install_command.h"

#include <atomic>
#include <exception>
#include <mutex>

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

// Clears RUNNING_INSTALL on every way out, exceptions included.
class RunningFlag {
public:
    ~RunningFlag() { RUNNING_INSTALL.store(false); }
};

void emit_finished(EventSink& sink, const InstallResult& result) {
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

bool install(const AppInfo& arguments, EventSink& sink, const Settings& settings,
             const std::vector<std::string>& args) {
    if (RUNNING_INSTALL.exchange(true)) return false;
    std::optional<RunningFlag> running(std::in_place);

    const std::string version = settings.version;
    report::ReportAddress address;
    // The command never waits for its answer; it only tries the address when
    // a report is due. The task is stopped and joined when the command
    // returns, before the address it writes to goes.
    Task<void> config_task = report::start_bug_report_config_task(arguments.appId, version, address, settings);

    AppInfo info = arguments;
    if (auto location = feed::get_feed_url_from_env(args)) info.feedUrl = *location;
    log::info(log::MAIN, "install {}/{}/{}, name: {}, {}, feed {}", info.business, info.product, info.brand, info.name,
              info.appId, info.feedUrl);

    Result<> outcome;
    try {
        outcome = run_install(info, sink, settings);
    } catch (const std::exception& e) {
        outcome = fail(std::string("task failed: ") + e.what());
    }

    if (!outcome) {
        log::error(log::MAIN, "failed to install app: {}", outcome.error().message);
        report_failure(address, info, version, settings);
        emit_finished(sink, {.error = true, .message = outcome.error().message});
        return true;
    }

    emit_finished(sink, {.error = false, .message = std::nullopt});
    running.reset();
    // The bundle the application step unpacked; its outcome does not matter.
    if (auto layout = Layout::for_product(info)) (void)sys::open_with_system(layout->app.installed_app);
    return true;
}

}  // namespace larkwell::install
