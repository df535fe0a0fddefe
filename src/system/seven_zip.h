// The one way the installer runs the extraction program "7z": the program
// shipped beside the installer's executable (locate_auxiliary_program("7z")),
// started with exactly `x -y <archive> -o<destination>` as an argument vector
// (no shell), and one verdict on how it ended: success only on exit code 0; a
// non-zero code, or an end by a signal, fails. Both the component archives
// (extract_with_progress) and the application archive (the application step)
// go through here.
//
// Every error has ErrorKind::extraction. Its text is what the user is shown
// and stays the fixed message ("exec 7z error, error code Some(2)"); 7z's own
// report (its standard error, trimmed) goes to the log as "7z error output: {}"
// just before the failure, where the error report's copy of the log carries it
// to the developers.
//
// Thread: synchronous; blocks the calling thread until the program has ended.
// A SevenZip is an immutable value (the program's path) and may be shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace larkwell::sys {

// An exit code as logged: "Some(0)", "Some(2)", or "None" (ended by a signal).
std::string format_exit_status(std::optional<int> exit_code);

// x, -y, the archive, and "-o" + the destination.
std::vector<std::string> seven_zip_arguments(std::string_view archive, std::string_view destination);

class SevenZip {
public:
    // Finds the program beside the executable. Error: "failed to create `7z`
    // binary command". Writes no log record.
    static Result<SevenZip> locate();

    // Runs the program on `archive` and waits for it. Log records (info level,
    // target `log_target`):
    //   cannot be started or waited for: the error's text alone; fails with
    //     "exec 7z error";
    //   otherwise "command exit status {}" (Some(N) or None), and when that is
    //     not Some(0) also "7z output: {}" (standard output as written) and
    //     "7z error output: {}" (standard error, trimmed); fails with
    //     "exec 7z error, error code {}" (Some(N) or None).
    Result<> extract(std::string_view archive, std::string_view destination, std::string_view log_target) const;

    const std::filesystem::path& program() const { return program_; }

private:
    explicit SevenZip(std::filesystem::path program) : program_(std::move(program)) {}
    std::filesystem::path program_;
};

}  // namespace larkwell::sys
