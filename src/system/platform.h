// The platform layer: where things are on this system, running programs, and
// the administrator command. macOS and Linux forms share these contracts.
// Thread: every function may be called from any thread; no shared state except
// the test overrides, which tests set before use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace larkwell::sys {

namespace fs = std::filesystem;

// The folder that holds the installer's application bundle: the executable's
// fourth ancestor (…/Name.app/Contents/MacOS/exe -> …). nullopt when the
// executable path is unknown or too short.
std::optional<fs::path> get_app_bundle_dir();

// The user's home directory; the empty path when none can be determined.
fs::path get_home_path();

// The per-user application-data directory joined with `sub_path`; nothing is
// created. Error "Could not find app data directory" without a home.
Result<fs::path> get_appdata_dir(std::string_view sub_path);

// Returns `path` when something exists there; otherwise creates it with its
// parents (0777 before umask). Error: the I/O error text.
Result<fs::path> make_dir_exist(fs::path path);

// Runs `command` with `arguments` as the administrator after the user agreed in
// the system's password dialog. Logs "sudo command : {}". Standard output on
// success; the command's standard error otherwise, or "Failed to execute
// command: {}" when it could not be run.
Result<std::string> execute_command_with_gui_sudo(std::string_view command, const std::vector<std::string>& arguments);

// The log file for an installer identity:
// macOS: ~/Library/Logs/<bundle_id>/<product_name>.log
// Linux: ${XDG_STATE_HOME:-~/.local/state}/<bundle_id>/<product_name>.log
// Empty path without a home directory.
fs::path log_file_path(std::string_view bundle_id, std::string_view product_name);

// The system-wide applications folder holding an old copy ("/Applications/").
fs::path system_applications_dir();

// The running executable's path; nullopt when unknown.
std::optional<fs::path> executable_path();

// An auxiliary program shipped beside the executable ("7z"); nullopt when
// there is none (or it is not executable).
std::optional<fs::path> locate_auxiliary_program(std::string_view name);

struct ProcessOutput {
    std::optional<int> exit_code;  // nullopt when ended by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` (no shell), standard input closed, and waits
// for it. Error when it cannot be started or waited for.
Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& arguments);

// Opens `path` with the system's opener (macOS `open`, Linux `xdg-open`, never
// waiting on a terminal) and waits for the opener to exit; its outcome is
// returned for logging only.
Result<> open_with_system(const fs::path& path);

// Ends the child processes this process started through run_process().
void terminate_child_processes();

// --- Administrator command line -------------------------------------------
//
// execute_command_with_gui_sudo() inserts the command and its arguments into
// one shell command that the administrator's shell runs. Each argument that may
// hold outside text (a path, a product name) must be passed through
// applescript_quoted() by the caller, so that quotes, backslashes, `$` or
// backquotes inside it cannot change what is run:
//   execute_command_with_gui_sudo("rm", {"-rf", applescript_quoted(old_copy)})
// macOS: applescript_quoted() returns the shell double-quoted word "…" (with
// \ " $ ` preceded by a backslash); the command line builder then escapes the
// whole shell command for the AppleScript string (\ and " preceded by a
// backslash) and for the outer shell's single-quoted word (' becomes '\'').
// For /Applications/Olvenna.app the line is exactly:
//   osascript -e 'do shell script "rm -rf \"/Applications/Olvenna.app\"" with administrator privileges'
// Linux: the command runs as an argument vector (pkexec, no shell), so
// applescript_quoted() returns the text unchanged.
std::string applescript_quoted(std::string_view text);

// The shell double-quoted word for `text` ("…", with \ " $ ` escaped). Pure;
// the macOS form of applescript_quoted().
std::string shell_double_quoted(std::string_view text);

// The macOS `sh -c` line: osascript -e 'do shell script "<command> <arguments
// joined by one space>" with administrator privileges', escaped for the
// AppleScript string and the outer single-quoted word. Pure; any platform.
std::string build_gui_sudo_command_line(std::string_view command, const std::vector<std::string>& arguments);

// The Linux argument vector: pkexec <command> <arguments...>. Pure.
std::vector<std::string> build_gui_sudo_argv(std::string_view command, const std::vector<std::string>& arguments);

// Test overrides (empty / nullopt restores the real value).
void set_executable_path_for_testing(std::optional<fs::path> path);
void set_system_applications_dir_for_testing(std::optional<fs::path> path);

}  // namespace larkwell::sys
