// The Linux form of the platform layer, with the same contracts as the macOS
// form: XDG data and state directories, /proc/self/exe, pkexec for the
// administrator command (an argument vector, no shell) and xdg-open.
// Thread: stateless; any thread.
#if !defined(__APPLE__)

#include <cstdlib>
#include <system_error>

#include "core/log.h"
#include "system/platform.h"
#include "system/platform_internal.h"

namespace larkwell::sys {
namespace {

// $<variable> when it holds an absolute path, else home/<fallback>; empty
// without either.
fs::path xdg_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value) {
        fs::path p(value);
        if (p.is_absolute()) return p;
    }
    fs::path home = get_home_path();
    if (home.empty()) return {};
    return home / fallback;
}

std::string join_for_log(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line += ' ';
        line += argv[i];
    }
    return line;
}

}  // namespace

namespace detail {
std::optional<fs::path> real_executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}
}  // namespace detail

Result<fs::path> get_appdata_dir(std::string_view sub_path) {
    fs::path data = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (data.empty()) return fail("Could not find app data directory");
    return data / fs::path(std::string(sub_path));
}

fs::path log_file_path(std::string_view bundle_id, std::string_view product_name) {
    fs::path state = xdg_dir("XDG_STATE_HOME", ".local/state");
    if (state.empty()) return {};
    return state / std::string(bundle_id) / (std::string(product_name) + ".log");
}

Result<std::string> execute_command_with_gui_sudo(std::string_view command, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = build_gui_sudo_argv(command, arguments);
    log::info(log::UTIL, "sudo command : {}", join_for_log(argv));
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    return detail::gui_sudo_result(detail::spawn_and_wait(argv.front(), rest, false));
}

Result<> open_with_system(const fs::path& path) {
    // A new session without a terminal and /dev/null as input: the opener can
    // never stop to ask anything on a terminal.
    return detail::opener_result("xdg-open", detail::spawn_and_wait("xdg-open", {path.string()}, true));
}

}  // namespace larkwell::sys

#endif
