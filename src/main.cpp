// The installer's process entry.
//
// Order: ignore SIGPIPE; record the arguments; "--debug" (exact, any position) raises the log
// level; configure logging (standard output and the log file) before anything
// else; "--silent" runs the installation without any window (and without a
// display) and exits with its status; otherwise register the single-instance
// facility (inert here) and hand over to the window shell, which runs the
// event loop on this thread until `quit_app` ends the process. Any start-up
// failure is fatal: the text goes to the log and standard error, status 1.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/log.h"
#include "core/process_args.h"
#include "core/settings.h"
#include "install/silent.h"
#include "shell/page_origin.h"
#include "shell/shell_app.h"
#include "shell/single_instance.h"
#include "system/platform.h"

namespace {

[[noreturn]] void fatal(const std::string& text) {
    larkwell::log::error(larkwell::log::MAIN, "error while running installer application: {}", text);
    std::fprintf(stderr, "error while running installer application: %s\n", text.c_str());
    std::exit(1);
}

bool has_silent_flag(const std::vector<std::string>& args) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--silent") != args.end();
}

std::string main_page() {
#ifdef LARKWELL_SHELL_TEST_PAGE
    // Test builds only: a page of the shell's own tests, embedded under
    // __test__/, may replace index.html.
    if (const char* page = std::getenv("LARKWELL_TEST_PAGE"); page && std::string_view(page).starts_with("__test__/"))
        return page;
#endif
    return "index.html";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace larkwell;
    // A closed standard output (`--silent | head`) must lose lines, never the
    // installation: writes then fail with EPIPE instead of killing the process.
    // Set before any thread starts, so every thread inherits it.
    std::signal(SIGPIPE, SIG_IGN);
    set_process_args(argc, argv);
    const auto& args = process_args();
    const Settings& settings = build_settings();

    const log::Level level = has_debug_flag(args) ? log::Level::debug : log::Level::info;
    if (auto configured = log::configure(sys::log_file_path(settings.bundle_id, settings.product_name), level);
        !configured)
        fatal(configured.error().message);

    if (has_silent_flag(args)) return install::run_silent(args, std::cout, settings);

    shell::register_single_instance([&settings](const std::vector<std::string>& other_args, const std::string& cwd) {
        std::cout << shell::second_instance_line(settings.product_name, other_args, cwd) << std::endl;
    });

    shell::ShellOptions options{.product_name = settings.product_name,
#ifdef LARKWELL_DEV_SERVER
                                .origin = std::string(shell::DEV_SERVER_ORIGIN),
#else
                                .origin = std::string(shell::BUNDLE_ORIGIN),
#endif
                                .main_page = main_page()};
    auto status = shell::run_shell(argc, argv, std::move(options));
    if (!status) fatal(status.error().message);
    return *status;
}
