// The process-wide logging facility.
//
// Every record has a level, a target and a message. Records of information
// level or above (debug after configure() with Level::debug) are written as one
// line each to standard output and to the log file:
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message      (UTC)
// Lines from several threads never interleave. Records before configure() are
// dropped (except by LogCapture, which tests use to read what was logged).
// One record is always one line: control characters of the target and the
// message (line breaks, escape codes, C1 controls; texts from feeds and
// servers end up in messages) are written escaped as \n, \r, \t, \u{1b}.
// LogCapture sees the messages unescaped.
// The file gets whole lines or nothing: a write that fails (a full disk) is
// cut back so the earlier content stays; once writing works again a WARN line
// "{n} log lines were lost: {reason}" comes first. A failed write of either
// output never stops the program.
// Thread: every function may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace larkwell::log {

enum class Level { error, warn, info, debug, trace };

// The installer's targets.
inline constexpr std::string_view MAIN = "larkwell";
inline constexpr std::string_view PARSER = "larkwell::parser";
inline constexpr std::string_view DOWNLOAD = "larkwell::download";
inline constexpr std::string_view REPORT = "larkwell::report";
inline constexpr std::string_view UTIL = "larkwell::util";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One formatted line without its line feed, for a given UTC time point.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

// Sets up the two outputs. Creates the log directory (and parents) with 0777
// before umask, deletes a log file larger than 40,000 bytes, opens the file for
// appending with 0666 before umask, as a file of ours (core/own_file.h): a
// link, a FIFO or a hard link there is removed and the log starts afresh
// (its first line a warn "removing <what> where a plain file belongs: <path>");
// a folder there is the error. `log_file` empty means "app_log_dir is None".
// Calling it again replaces the outputs (tests do).
Result<> configure(const std::filesystem::path& log_file, Level level, bool to_stdout = true);

// Drops both outputs (records are dropped again until the next configure()).
void shutdown();

// The log file configure() opened; empty when none is open.
std::filesystem::path file_path();

// True when a record of `level` would be written.
bool enabled(Level level);

// True while at least one LogCapture lives.
bool capturing();

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::debug) || capturing()) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// The text with control characters escaped (see above); unchanged when it has
// none.
std::string escape_controls(std::string_view text);

// Quoted "debug form" of a text: in double quotes, with '"' and '\' escaped by
// a backslash (and control characters as \n, \t, \u{..}).
std::string quoted(std::string_view text);
// ["a", "b"]: each element quoted(), joined by ", ", in brackets.
std::string quoted_list(const std::vector<std::string>& items);

// Records every record (all levels, whether or not configured) while it lives.
// Tests use it to assert on log lines. Several may be alive at once.
class LogCapture {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Messages only, in order, optionally restricted to one target.
    std::vector<std::string> messages(std::string_view target = {}) const;
    bool contains(std::string_view message) const;
    void clear();

    // Internal: called by write().
    void add(Record record);

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace larkwell::log
