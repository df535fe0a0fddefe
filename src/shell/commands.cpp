#include "shell/commands.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/utf8.h"
#include "install/extra_app_info.h"
#include "install/install_command.h"
#include "shell/command_args.h"
#include "shell/js_escape.h"
#include "system/platform.h"

namespace larkwell::shell {

using nlohmann::json;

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
    if (!app.eval_in_window(TRACER_WINDOW, tracer_navigation_script(*url)))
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

CommandResult run_install(AppHandle& app, const CommandOptions& options, const json& args) {
    install::AppInfo info;
    for (auto [key, field] : {std::pair{"name", &info.name}, std::pair{"appId", &info.appId},
                              std::pair{"feedUrl", &info.feedUrl}, std::pair{"business", &info.business},
                              std::pair{"product", &info.product}, std::pair{"brand", &info.brand}}) {
        auto value = text_arg(args, key, "install");
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    install::install(info, app.events(), *options.settings, options.args);
    return json(nullptr);
}

CommandResult run_quit_app(AppHandle& app, std::chrono::milliseconds delay) {
    log::info(log::MAIN, "quit app");
    // "main" exists for the whole run; failing here is a defect, and the
    // process deliberately stays up so that it shows.
    if (!app.close_main_window()) throw std::logic_error("window main not found");
    std::this_thread::sleep_for(delay);  // a worker thread: the event loop keeps running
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
    table.add("install", CommandKind::task,
              [&app, options](const json& args) { return run_install(app, options, args); });
    table.add("quit_app", CommandKind::task,
              [&app, delay = options.quit_delay](const json&) { return run_quit_app(app, delay); });
    return table;
}

}  // namespace larkwell::shell
