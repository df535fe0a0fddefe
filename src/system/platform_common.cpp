// The platform operations whose form is the same on macOS and Linux: the
// bundle folder, the home directory, directory creation, the test overrides,
// auxiliary programs, the pure administrator command-line builders and the
// reading of the administrator command's and the opener's answers.
// Thread: the overrides are guarded by a mutex; everything else is stateless.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"
#include "system/platform.h"
#include "system/platform_internal.h"

namespace larkwell::sys {
namespace {

// These are test values shared by all threads under one mutex; nullopt means the real value is
// used.
struct Overrides {
    std::mutex mutex;
    std::optional<fs::path> executable;
    std::optional<fs::path> system_applications;
};

Overrides& overrides() {
    static Overrides instance;
    return instance;
}

// The parent of `p`, or nullopt at the root or for an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
    // The root and the empty path have no parent; a bare name such as "exe" yields the empty path,
    // so one more step gives nullopt.
    if (p.empty() || (p.has_root_path() && p == p.root_path())) return std::nullopt;
    if (!p.has_parent_path()) return fs::path();  // "name" -> ""
    return p.parent_path();
}

}  // namespace

std::optional<fs::path> get_app_bundle_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    std::optional<fs::path> dir = *exe;
    // …/X.app/Contents/MacOS/exe -> MacOS -> Contents -> X.app -> the folder holding it.
    for (int level = 0; level < 4 && dir; ++level) dir = parent_of(*dir);
    // For /Apps/X.app/Contents/MacOS/exe the four steps reach /Apps; for /a/exe they reach /a,
    // then /, then nullopt, which ends the loop.
    return dir;
}

fs::path get_home_path() {
    // A set, non-empty HOME wins; otherwise the password database entry for the real user id is
    // used.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit, so 16384 bytes are used instead.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    return {};
}

Result<fs::path> make_dir_exist(fs::path path) {
    std::error_code ec;
    // Anything existing, a file included, counts as present; a status error reads as absent, and
    // create_directories then reports it.
    if (fs::exists(fs::status(path, ec))) return path;
    fs::create_directories(path, ec);  // mode 0777, the umask applies
    if (ec) return fail(ec.message());
    return path;
}

fs::path system_applications_dir() {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    return o.system_applications.value_or(fs::path("/Applications/"));
}

std::optional<fs::path> executable_path() {
    {
        Overrides& o = overrides();
        std::lock_guard lock(o.mutex);
        // The lock is held only while the override is read; the real path is looked up after the
        // block ends.
        if (o.executable) return o.executable;
    }
    return detail::real_executable_path();
}

std::optional<fs::path> locate_auxiliary_program(std::string_view name) {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    fs::path candidate = exe->parent_path() / fs::path(std::string(name));
    std::error_code ec;
    // The candidate must be a regular file this process may execute; a directory or a file without
    // execute permission counts as absent.
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
    return candidate;
}

Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& arguments) {
    return detail::spawn_and_wait(program, arguments, false);
}

void set_executable_path_for_testing(std::optional<fs::path> path) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.executable = (path && !path->empty()) ? std::move(path) : std::nullopt;
}

void set_system_applications_dir_for_testing(std::optional<fs::path> path) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.system_applications = (path && !path->empty()) ? std::move(path) : std::nullopt;
}

std::string shell_double_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // These four characters keep their meaning inside shell double quotes, so each gets a
        // backslash: a"b becomes "a\"b".
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string applescript_quoted(std::string_view text) {
#if defined(__APPLE__)
    return shell_double_quoted(text);
#else
    return std::string(text);
#endif
}

std::string build_gui_sudo_command_line(std::string_view command, const std::vector<std::string>& arguments) {
    std::string shell_command(command);
    // The space follows the command even with no arguments, so "rm" alone becomes "rm ".
    shell_command += ' ';
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) shell_command += ' ';
        shell_command += arguments[i];
    }
    // The shell command becomes an AppleScript string literal ...
    std::string script_text;
    for (char c : shell_command) {
        // The second layer escapes backslash and double quote for the AppleScript string literal.
        if (c == '\\' || c == '"') script_text += '\\';
        script_text += c;
    }
    // ... inside one single-quoted word of the outer `sh -c` line.
    std::string line = "osascript -e 'do shell script \"";
    for (char c : script_text) {
        // A single quote would end the outer quoted word, so it becomes '\'' (close, escaped
        // quote, reopen), and it's turns into it'\''s.
        if (c == '\'')
            line += "'\\''";
        else
            line += c;
    }
    line += "\" with administrator privileges'";
    return line;
}

std::vector<std::string> build_gui_sudo_argv(std::string_view command, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pkexec", std::string(command)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

namespace detail {

Result<std::string> gui_sudo_result(Result<ProcessOutput> output) {
    if (!output) return fail("Failed to execute command: " + output.error().message);
    // A child ended by a signal has no exit code, which does not equal 0, so its standard error
    // becomes the failure.
    if (output->exit_code == 0) return replace_invalid_utf8(output->out);
    return fail(replace_invalid_utf8(output->err));
}

Result<> opener_result(std::string_view opener, Result<ProcessOutput> output) {
    if (!output) return fail(output.error().message);
    // Nonzero and signal endings both fail; for exit code 3 the text reads "xdg-open failed (3): "
    // followed by standard error.
    if (output->exit_code != 0)
        return fail(fmt::format("{} failed ({}): {}", opener,
                                output->exit_code ? std::to_string(*output->exit_code) : "signal",
                                replace_invalid_utf8(output->err)));
    return {};
}

}  // namespace detail

}  // namespace larkwell::sys
