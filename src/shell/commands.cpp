#include "shell/commands.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/uninterruptible.h"
#include "core/utf8.h"
#include "install/extra_app_info.h"
#include "install/install_command.h"
#include "shell/command_args.h"
#include "shell/js_escape.h"
#include "system/platform.h"

namespace larkwell::shell {

using nlohmann::json;

namespace {}  // namespace

std::string trace_url_from_env() {
    // A value that is not UTF-8 is no usable address: it counts as unset.
    const char* value = std::getenv("TRACE_URL");
    return value && is_valid_utf8(value) ? std::string(value) : std::string();
}

std::string init_answer(std::string_view trace_url) {
    json answer = {{"env", {{"traceURL", std::string(trace_url)}}}};
    // The environment may hold bytes that are not UTF-8; they become U+FFFD so
    // the answer stays a valid JSON text.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

CommandResult run_init() {
    const std::string trace_url = trace_url_from_env();
    log::info(log::MAIN, "start init installer app, {}", trace_url);
    return json(init_answer(trace_url));
}

CommandResult run_log(const json& args) {
    auto message = text_arg(args, "message", "log");
    if (!message) return std::unexpected(message.error());
    log::info(log::MAIN, "{}", *message);
    return json(nullptr);
}

CommandResult run_post_state_to_tracer(AppHandle& app, const json& args) {
    auto url = text_arg(args, "url", "post_state_to_tracer");
    if (!url) return std::unexpected(url.error());
    log::info(log::MAIN, "postStateToTracker {}", *url);
    if (!app.navigate_window(TRACER_WINDOW, tracer_navigation_script(*url)))
        return fail("window TRACER_WINDOW not found");
    return json(nullptr);
}

CommandResult run_write_extra_app_info(const json& args) {
    auto name = text_arg(args, "name", "write_extra_app_info");
    if (!name) return std::unexpected(name.error());
    auto info = text_arg(args, "info", "write_extra_app_info");
    if (!info) return std::unexpected(info.error());
    install::write_extra_app_info(*name, *info);
    return json(nullptr);
}

CommandResult run_install(AppHandle& app, const CommandOptions& options, const json& args, std::stop_token stop) {
    install::AppInfo info;
    for (auto [key, field] : {std::pair{"name", &info.name}, std::pair{"appId", &info.appId},
                              std::pair{"feedUrl", &info.feedUrl}, std::pair{"business", &info.business},
                              std::pair{"product", &info.product}, std::pair{"brand", &info.brand}}) {
        auto value = text_arg(args, key, "install");
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    install::install(info, app.events(), *options.settings, options.feed_flag, std::move(stop));
    return json(nullptr);
}

CommandResult run_quit_app(AppHandle& app, const CommandOptions& options) {
    log::info(log::MAIN, "quit app");
    // "main" exists for the whole run; failing here is a defect, and the
    // process deliberately stays up so that it shows.
    if (!app.close_main_window()) throw std::logic_error("window main not found");
    // An installation still running is stopped through its task's token: its
    // downloads keep what they have for a later run, a swap in progress
    // completes or is put back, and the lock is released before the process
    // ends.
    app.stop_tasks();
    if (!install::wait_until_no_installation(options.stop_limit)) {
        log::warn(log::MAIN, "the installation did not stop within {} s",
                  std::chrono::duration<double>(options.stop_limit).count());
        // A swap under way is never cut: a kill there would leave the next
        // run to repair it. It ends on its own, within the swap limit.
        if (!wait_until_interruptible(options.swap_limit))
            log::warn(log::MAIN, "the swap of the installation did not end within {} s",
                      std::chrono::duration<double>(options.swap_limit).count());
    }
    std::this_thread::sleep_for(options.quit_delay);  // a worker thread: the event loop keeps running
    // The tracking pages still queued (the success page) go out first.
    app.wait_for_navigations(options.tracking_wait);
    sys::terminate_child_processes();
    app.exit_process(0);
    return json(nullptr);
}

}  // namespace

CommandTable make_command_table(AppHandle& app, CommandOptions options) {
    CommandTable table;
    table.add("init", CommandKind::sync, [](const json&) { return run_init(); });
    table.add("log", CommandKind::sync, [](const json& args) { return run_log(args); });
    table.add("post_state_to_tracer", CommandKind::sync,
              [&app](const json& args) { return run_post_state_to_tracer(app, args); });
    table.add("write_extra_app_info", CommandKind::sync,
              [](const json& args) { return run_write_extra_app_info(args); });
    table.add("install", CommandKind::task, [&app, options](const json& args, std::stop_token stop) {
        return run_install(app, options, args, std::move(stop));
    });
    table.add("quit_app", CommandKind::task, [&app, options](const json&) { return run_quit_app(app, options); });
    return table;
}

}  // namespace larkwell::shell
