// Pieces of the platform layer shared by its translation units; not for
// callers outside src/system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "system/platform.h"

namespace larkwell::sys::detail {

// The executable path as the system reports it (no test override).
std::optional<std::filesystem::path> real_executable_path();

// Starts `program` (searched in PATH when it has no '/') with `arguments`,
// standard input /dev/null, standard output and error captured concurrently,
// and waits for it. `new_session` detaches it from the controlling terminal.
// The child is recorded for terminate_child_processes() while it runs.
Result<ProcessOutput> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     bool new_session);

// The administrator command's answer: its standard output when it exited with
// 0, else its standard error as the failure; "Failed to execute command: ..."
// when it could not run.
Result<std::string> gui_sudo_result(Result<ProcessOutput> output);

// The system opener's answer: fails with "<opener> failed (<exit code or
// signal>): <standard error>" when it did not exit with 0, or with the reason
// it could not run.
Result<> opener_result(std::string_view opener, Result<ProcessOutput> output);

}  // namespace larkwell::sys::detail
