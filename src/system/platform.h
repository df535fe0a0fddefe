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
Result<std::string> execute_command_with_gui_sudo(std::string_view command,
                                                  const std::vector<std::string>& arguments);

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

// Test overrides (empty / nullopt restores the real value).
void set_executable_path_for_testing(std::optional<fs::path> path);
void set_system_applications_dir_for_testing(std::optional<fs::path> path);

}  // namespace larkwell::sys
