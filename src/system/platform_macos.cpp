// The macOS form of the platform layer: ~/Library/Logs/<bundle id>/,
// ~/Library/Application Support, the executable path from dyld, osascript for
// the administrator command and `open`.
// Thread: stateless; any thread.
#if defined(__APPLE__)

#include <mach-o/dyld.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "system/platform.h"
#include "system/platform_internal.h"

namespace larkwell::sys {

namespace detail {
std::optional<fs::path> real_executable_path() {
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    // A nonzero return means the buffer was still too small.
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(buffer.data()), ec);
    // When canonicalizing fails, the path as dyld reported it is returned rather than nullopt.
    if (ec) return fs::path(buffer.data());
    return p;
}
}  // namespace detail

Result<fs::path> get_appdata_dir(std::string_view sub_path) {
    fs::path home = get_home_path();
    if (home.empty()) return fail("Could not find app data directory");
    return home / "Library/Application Support" / fs::path(std::string(sub_path));
}

fs::path log_file_path(std::string_view bundle_id, std::string_view product_name) {
    fs::path home = get_home_path();
    if (home.empty()) return {};
    return home / "Library/Logs" / std::string(bundle_id) / (std::string(product_name) + ".log");
}

Result<std::string> execute_command_with_gui_sudo(std::string_view command, const std::vector<std::string>& arguments) {
    std::string line = build_gui_sudo_command_line(command, arguments);
    log::info(log::UTIL, "sudo command : {}", line);
    // The whole line runs through /bin/sh -c, so only the quoting built into it keeps arguments
    // apart.
    return detail::gui_sudo_result(detail::spawn_and_wait("/bin/sh", {"-c", line}, false));
}

Result<> open_with_system(const fs::path& path) {
    // The absolute path means no PATH lookup; the new session keeps the opener off the installer's
    // terminal.
    return detail::opener_result("open", detail::spawn_and_wait("/usr/bin/open", {path.string()}, true));
}

}  // namespace larkwell::sys

#endif
