/*
 * Runs the 7z program found by locate() on one archive and turns how it ended into a single
 * verdict. extract() passes seven_zip_arguments() to run_process, logs the exit status as
 * format_exit_status() renders it, and on failure builds the user's message from
 * one_line_message() of the standard error.
 */
#include "system/seven_zip.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "system/platform.h"

namespace larkwell::sys {

namespace {

// The user sees the cause in one line; the log keeps the whole report.
constexpr std::size_t MESSAGE_LIMIT = 400;

}  // namespace

std::string format_exit_status(std::optional<int> exit_code) {
    return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

std::vector<std::string> seven_zip_arguments(std::string_view archive, std::string_view destination) {
    return {"x", "-y", std::string(SEVEN_ZIP_LINK_SWITCH), std::string(archive), "-o" + std::string(destination)};
}

std::string one_line_message(std::string_view error_output) {
    std::string line;
    std::string_view rest = error_output;
    // Example: "ERROR: Data Error\n\n  a.txt \n" gives "ERROR: Data Error; a.txt"; blank and
    // whitespace-only lines add nothing.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view piece = trim(rest.substr(0, end));
        if (!piece.empty()) {
            if (!line.empty()) line += "; ";
            line.append(piece);
        }
        // A last line without '\n' ends here; end + 1 would wrap npos to 0, and the loop would
        // never advance.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (line.size() > MESSAGE_LIMIT) {
        // The result is at most 403 characters: the 400 kept plus "...".
        line.resize(MESSAGE_LIMIT);
        line += "...";
    }
    return line;
}

Result<SevenZip> SevenZip::locate() {
    auto program = locate_auxiliary_program("7z");
    if (!program) return fail(ErrorKind::extraction, "failed to create `7z` binary command");
    return SevenZip(std::move(*program));
}

Result<> SevenZip::extract(std::string_view archive, std::string_view destination, std::string_view log_target) const {
    auto output = run_process(program_, seven_zip_arguments(archive, destination));
    if (!output) {
        log::info(log_target, "{}", output.error().message);
        return fail(ErrorKind::extraction, "exec 7z error");
    }
    const std::string status = format_exit_status(output->exit_code);
    log::info(log_target, "command exit status {}", status);
    // A signal (no exit code) is a failure too: the program did not finish,
    // so what it unpacked may be partial.
    if (output->exit_code == 0) return {};
    log::info(log_target, "7z output: {}", output->out);
    log::info(log_target, "7z error output: {}", trim(output->err));
    std::string message = "exec 7z error, error code " + status;
    if (const std::string cause = one_line_message(output->err); !cause.empty()) message += ": " + cause;
    return fail(ErrorKind::extraction, std::move(message));
}

}  // namespace larkwell::sys
