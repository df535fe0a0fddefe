// Child processes for the tests that kill one halfway through its work.
//
//   pid_t child = start_process({program, "arg"}, temp / "output");
//   bool killed = kill_when(child, [&] { return halfway(); }, std::chrono::seconds(60));
//   int status = wait_for_exit(other);
//
// start_process() runs `argv` (argv[0] a path) with the test's environment;
// its standard output and error are appended to `output` when given. -1 when
// it cannot start.
// kill_when() checks `ready` every 5 ms; once it holds, kills the child with
// SIGKILL, reaps it and returns true. It returns false, with the child
// reaped, when the child ended first or `limit` passed (the child is then
// killed too).
// wait_for_exit() reaps the child: its exit status, or -1 when a signal
// ended it.
// Thread: the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkwell::testing {

pid_t start_process(const std::vector<std::string>& argv,
                    const std::optional<std::filesystem::path>& output = std::nullopt);
bool kill_when(pid_t child, const std::function<bool()>& ready, std::chrono::milliseconds limit);
int wait_for_exit(pid_t child);

}  // namespace larkwell::testing
