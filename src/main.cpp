// The installer's process entry.
//
// Order: ignore SIGPIPE; parse the command line once (the only place that
// reads argv; what it says is passed down as values); "--help" or "--version"
// (exact, any position) prints the usage or the version on standard output and
// ends with status 0, before anything is logged; "--debug" (exact, any
// position) raises the log level; configure logging (standard output and the
// log file) before anything else; "--silent" runs the installation without any
// window (and without a display) and exits with its status (SIGINT and SIGTERM
// stop it: 130, 143); otherwise register the single-instance facility (inert
// here) and hand over to the window shell, which runs the event loop on this
// thread until `quit_app` ends the process. Any start-up failure is fatal: the
// text goes to the log and standard error, status 1. Every other argument is
// ignored: the system may pass its own when it launches an application.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_line.h"
#include "core/log.h"
#include "core/settings.h"
#include "silent/silent.h"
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

void print_usage(const larkwell::Settings& settings) {
    const std::string log_file = larkwell::sys::log_file_path(settings.bundle_id, settings.product_name).string();
    std::cout << "usage: \"" << settings.product_name << "\" [--silent] [--debug] [--feed-url URL]\n"
              << "       \"" << settings.product_name << "\" --help | --version\n"
              << "\n"
              << "Installs the product of this build's profile: reads the release feed, downloads,\n"
              << "verifies and unpacks the application and its components, and opens it.\n"
              << "\n"
              << "  --silent        install without a window; every event is one JSON line on\n"
              << "                  standard output; status 0 after a success, 1 otherwise\n"
              << "  --debug         also log DEBUG lines\n"
              << "  --feed-url URL  the release feed (a location ending in \"/\" gets latest-mac.yml\n"
              << "                  appended; one that does not start with http is a file)\n"
              << "  --help          this text\n"
              << "  --version       the installer's name and version\n"
              << "Every other argument is ignored.\n"
              << "\n"
              << "Environment:\n"
              << "  FEED_URL                  the release feed, when --feed-url is not given\n"
              << "  TRACE_URL                 one tracking page for every state\n"
              << "  HTTP_PROXY, http_proxy    proxy for http URLs only\n"
              << "  HTTPS_PROXY, https_proxy  proxy for https URLs only, when no HTTP proxy is set\n"
              << "  HOME                      the user's folders (applications, data, log)\n"
              << "  XDG_DATA_HOME, XDG_STATE_HOME  data and log folders (Linux)\n"
              << "\n"
              << "Log file: " << log_file << "\n";
}

std::string main_page() {
#ifdef LARKWELL_SHELL_TEST_PAGE
    // The window tests' own executable only (never the product's): a page of
    // the shell's tests, embedded under __test__/, may replace index.html.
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
    CommandLine command_line = parse_command_line(argc, argv);
    // The build's settings, read once here; everything below gets them passed.
    const Settings& settings = build_settings();

    if (command_line.help) {
        print_usage(settings);
        return 0;
    }
    if (command_line.version) {
        std::cout << settings.product_name << " " << settings.version << "\n";
        return 0;
    }

    const log::Level level = command_line.debug ? log::Level::debug : log::Level::info;
    if (auto configured = log::configure(sys::log_file_path(settings.bundle_id, settings.product_name), level);
        !configured)
        fatal(configured.error().message);

    if (command_line.silent) return silent::run_silent(command_line.feed, std::cout, settings);

    shell::register_single_instance([&settings](const std::vector<std::string>& other_args, const std::string& cwd) {
        std::cout << shell::second_instance_line(settings.product_name, other_args, cwd) << std::endl;
    });

    shell::ShellOptions options{.product_name = settings.product_name,
#ifdef LARKWELL_DEV_SERVER
                                .origin = std::string(shell::DEV_SERVER_ORIGIN),
#else
                                .origin = std::string(shell::BUNDLE_ORIGIN),
#endif
                                .main_page = main_page(),
                                .feed_flag = std::move(command_line.feed)};
    auto status = shell::run_shell(argc, argv, std::move(options));
    if (!status) fatal(status.error().message);
    return *status;
}
