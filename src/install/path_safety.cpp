/*
 * Checks texts from outside before they become file names or download locations. Each failing
 * check returns an ErrorKind::refused_input error naming what was refused.
 */
#include "install/path_safety.h"

#include "core/log.h"
#include "feed/release.h"
#include "net/url.h"

namespace larkwell::install {

bool is_safe_file_name(std::string_view name) {
    // "a/b" and ".." are refused while "..." passes; NUL is refused because a C path would end
    // there.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {
Result<> check(std::string_view what, std::string_view name) {
    if (is_safe_file_name(name)) return {};
    return fail(ErrorKind::refused_input, fmt::format("Invalid {}: {}", what, log::quoted(name)));
}
}  // namespace

// The reserved role is tested before the general rule, so it gets its own message.
Result<> check_component_role(std::string_view role) {
    // APP_ROLE names the application archive: a component of that role would
    // share its name in progress reports, log lines and the cache.
    if (role == feed::APP_ROLE)
        return fail(ErrorKind::refused_input, fmt::format("Invalid component role: {}", log::quoted(role)));
    return check("component role", role);
}
Result<> check_download_url(std::string_view url) {
    auto parsed = net::Url::parse(url);
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) return {};
    return fail(ErrorKind::refused_input, fmt::format("Invalid download url: {}", log::quoted(url)));
}
Result<> check_app_name(std::string_view name) { return check("application name", name); }
Result<> check_app_id(std::string_view app_id) { return check("application id", app_id); }

}  // namespace larkwell::install
