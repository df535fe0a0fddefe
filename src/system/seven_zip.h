// The one way the installer runs the extraction program "7z": the program
// shipped beside the installer's executable (locate_auxiliary_program("7z")),
// started with exactly `x -y -snld20 <archive> -o<destination>` as an argument
// vector (no shell), and one verdict on how it ended: success only on exit
// code 0; a non-zero code, or an end by a signal, fails.
//
// Links: 7-Zip 25.01 and later refuse a link whose target runs through another
// link of the archive ("Dangerous link via another link was ignored", exit 2),
// which every macOS framework has (Foo -> Versions/Current/Foo, Current -> A).
// -snld20 lets 7z create the archive's links as they are. 7z creates links
// only after every file was written (each link is a plain placeholder file
// until then), so no entry is ever written through a link; whether the links
// themselves stay inside the unpacked entry is checked by the caller after the
// extraction (stage/unpack.h), in a fresh staging folder. Both the component
// archives and the application archive reach it through
// extract_with_progress (system/extract.h).
//
// Every error has ErrorKind::extraction. Its text, what the user is shown, is
// the fixed message followed by 7z's own report in one line ("exec 7z error,
// error code Some(2): ERROR: Data Error : a.txt"; the lines of its standard
// error, trimmed, joined by "; ", cut at 400 characters). The whole report
// goes to the log as "7z error output: {}" just before the failure.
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

// Lets 7z create links that run through other links of the archive.
inline constexpr std::string_view SEVEN_ZIP_LINK_SWITCH = "-snld20";

// x, -y, -snld20, the archive, and "-o" + the destination.
std::vector<std::string> seven_zip_arguments(std::string_view archive, std::string_view destination);

// 7z's standard error as one line: each line trimmed, empty ones dropped,
// joined by "; ", cut at 400 characters (then "..." is added).
std::string one_line_message(std::string_view error_output);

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
    //     "exec 7z error, error code {}" (Some(N) or None), followed by ": " and
    //     one_line_message() of the standard error when it has any.
    Result<> extract(std::string_view archive, std::string_view destination, std::string_view log_target) const;

private:
    explicit SevenZip(std::filesystem::path program) : program_(std::move(program)) {}
    std::filesystem::path program_;
};

}  // namespace larkwell::sys
