/*
 * Checks the logging facility at two levels. First it tests the pure helpers: `format_line` builds
 * a line from an explicit time, level, target and message, and `quoted`/`quoted_list` give the
 * debug form of text. `LogCapture` records in memory only while it lives and needs no
 * configuration. The configured path is tested by calling `configure`, writing, calling
 * `shutdown`, and only then reading the file: it covers directory creation and modes, the size
 * rule for deleting an old file, level filtering, dropping after shutdown, mirroring to standard
 * output, whole lines across threads, escaping of control characters, a full disk and a closed
 * standard output.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/paths.h"
#include "support/small_fs.h"

using namespace larkwell;
using larkwell::testing::read_file;
using larkwell::testing::TempDir;
using larkwell::testing::write_file;
namespace fs = std::filesystem;

namespace {

// 2024-05-01 08:15:42 UTC.
const auto MAY_FIRST = std::chrono::system_clock::time_point(std::chrono::seconds(1714551342));

// `getline` drops each newline, so text ending in "\n" gives no empty last entry, while a final
// piece without a newline still counts as a line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test configures its own file; the facility is left unconfigured after it.
class Logging : public ::testing::Test {
protected:
    // Runs even after a failed assertion, so no test inherits a configured facility from the one
    // before.
    void TearDown() override { log::shutdown(); }
    TempDir dir;
    // The nested folders do not exist in a fresh `TempDir`, and the name has a space, so
    // `configure` must create the parents and take the path as it is.
    fs::path file = dir / "Logs/com.example.installer/Example Installer.log";
};

}  // namespace

TEST(LogFormat, WritesDateTimeLevelAndTargetInBracketsBeforeTheMessage) {
    struct Case {
        std::chrono::system_clock::time_point when;
        log::Level level;
        std::string_view target;
        std::string_view message;
        std::string expected;
    };
    // The empty message keeps the space after the last bracket, and the debug case passes a target
    // that is not one of the log constants.
    const Case cases[] = {
        {MAY_FIRST, log::Level::info, log::MAIN, "quit app", "[2024-05-01][08:15:42][INFO][larkwell] quit app"},
        {MAY_FIRST, log::Level::error, log::UTIL, "x", "[2024-05-01][08:15:42][ERROR][larkwell::util] x"},
        {MAY_FIRST, log::Level::warn, log::PARSER, "", "[2024-05-01][08:15:42][WARN][larkwell::parser] "},
        {MAY_FIRST, log::Level::debug, "hyper::client", "a\nb", "[2024-05-01][08:15:42][DEBUG][hyper::client] a\nb"},
        // Midnight and single-digit fields are zero-padded.
        {std::chrono::system_clock::time_point(std::chrono::seconds(946684805)), log::Level::info, log::DOWNLOAD, "m",
         "[2000-01-01][00:00:05][INFO][larkwell::download] m"},
    };
    // The time is passed in rather than read from the clock, so each expected line can be exact.
    for (const Case& c : cases) EXPECT_EQ(log::format_line(c.when, c.level, c.target, c.message), c.expected);
}

TEST(LogFormat, UsesUtcEvenWhenTheLocalTimeZoneIsNot) {
    // The old value is saved so it can be restored; a zone with a non-zero offset would shift the
    // hour if local time were used.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // The line is formatted while the zone is set, and the zone is restored before the check, so a
    // failing check cannot leak the zone into later tests.
    std::string line = log::format_line(MAY_FIRST, log::Level::info, log::MAIN, "quit app");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(line, "[2024-05-01][08:15:42][INFO][larkwell] quit app");
}

TEST(LogQuoted, GivesTheDebugFormOfAText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"a\nb\r\tc", R"("a\nb\r\tc")"},
        {std::string("\x01\x1b\x7f", 3), R"("\u{1}\u{1b}\u{7f}")"},
        {"caf\xc3\xa9 \xc2\x85", "\"caf\xc3\xa9 \\u{85}\""},
        {"it's", "\"it's\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(log::quoted(text), expected) << text;
    // Items are quoted one by one and joined with ", " inside brackets, so an empty list gives
    // "[]".
    EXPECT_EQ(log::quoted_list({"x", "-y", "a \"b\""}), R"(["x", "-y", "a \"b\""])");
    EXPECT_EQ(log::quoted_list({}), "[]");
}

TEST(LogCapture, RecordsEveryLevelWithoutConfigurationWhileItLives) {
    // Written before any capture exists, so the check at the end of the block expects it to be
    // absent.
    log::write(log::Level::info, log::MAIN, "before");
    std::vector<log::LogCapture::Record> seen;
    {
        // `capturing()` is true only while this object lives, which is checked again after the
        // block.
        log::LogCapture capture;
        EXPECT_TRUE(log::capturing());
        log::debug(log::UTIL, "value {}", 3);
        // Trace is recorded here although a configured file never gets trace lines.
        log::write(log::Level::trace, log::MAIN, "fine");
        log::error(log::REPORT, "bad");
        // The records are copied out before the capture is destroyed at the end of the block.
        seen = capture.records();
        EXPECT_EQ(capture.messages(log::UTIL), std::vector<std::string>{"value 3"});
        EXPECT_TRUE(capture.contains("bad"));
        EXPECT_FALSE(capture.contains("before"));
    }
    EXPECT_FALSE(log::capturing());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, log::Level::debug);
    EXPECT_EQ(seen[1].level, log::Level::trace);
    EXPECT_EQ(seen[2].target, "larkwell::report");
}

TEST_F(Logging, FailsWithoutALogPath) {
    // An empty path is refused before anything is created.
    auto result = log::configure({}, log::Level::info, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "app_log_dir is None");
}

TEST_F(Logging, CreatesTheDirectoryWithItsParentsAndTheFileWithMode0666BeforeUmask) {
    // With the mask at 0, the mode bits read back are the ones requested: 0666 for the file and
    // 0777 for its folder. The mask is restored right after, so the rest of the process keeps its
    // own.
    mode_t old_mask = ::umask(0);
    auto result = log::configure(file, log::Level::info, false);
    ::umask(old_mask);
    ASSERT_TRUE(result) << result.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u);
}

TEST_F(Logging, DeletesOnlyAFileLargerThan40000BytesAtConfiguration) {
    // 40000 is the largest size kept: at 40000 the old bytes stay, and at 40001 the file is
    // deleted and holds only the new line.
    const std::pair<std::size_t, bool> cases[] = {{39999, true}, {40000, true}, {40001, false}};
    for (const auto& [size, kept] : cases) {
        write_file(file, std::string(size, 'o'));
        ASSERT_TRUE(log::configure(file, log::Level::info, false));
        log::info(log::MAIN, "next run");
        log::shutdown();
        std::string content = read_file(file);
        // The old content has no newline, so when it is kept the new line follows it directly and
        // the rest must be exactly one line.
        std::string expected_prefix = kept ? std::string(size, 'o') : std::string();
        EXPECT_EQ(content.substr(0, expected_prefix.size()), expected_prefix) << size;
        EXPECT_EQ(split_lines(content.substr(expected_prefix.size())).size(), 1u) << size;
        EXPECT_NE(content.find("[INFO][larkwell] next run\n"), std::string::npos) << size;
        fs::remove(file);
    }
}

TEST_F(Logging, WritesDebugLinesOnlyWhenConfiguredForDebugAndNeverTrace) {
    for (log::Level filter : {log::Level::info, log::Level::debug}) {
        // Removed on each round so the file holds only that round's lines.
        fs::remove(file);
        ASSERT_TRUE(log::configure(file, filter, false));
        // `enabled(debug)` follows the filter passed to `configure`.
        EXPECT_EQ(log::enabled(log::Level::debug), filter == log::Level::debug);
        log::debug(log::MAIN, "details");
        log::write(log::Level::trace, log::MAIN, "noise");
        log::warn(log::MAIN, "careful");
        log::shutdown();
        std::string content = read_file(file);
        EXPECT_EQ(content.find("[DEBUG][larkwell] details") != std::string::npos, filter == log::Level::debug);
        // No trace line appears even with the debug filter.
        EXPECT_EQ(content.find("TRACE"), std::string::npos);
        EXPECT_NE(content.find("[WARN][larkwell] careful"), std::string::npos);
    }
}

TEST_F(Logging, DropsRecordsAfterShutdownAndAppendsAcrossConfigurations) {
    ASSERT_TRUE(log::configure(file, log::Level::info, false));
    log::info(log::MAIN, "first");
    log::shutdown();
    // Written between `shutdown` and the next `configure`, so it must never reach the file.
    log::info(log::MAIN, "lost");
    ASSERT_TRUE(log::configure(file, log::Level::info, false));
    log::info(log::MAIN, "second");
    log::shutdown();
    auto lines = split_lines(read_file(file));
    // Only two lines: the second `configure` appends after "first", and "lost" is absent.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("] first"));
    EXPECT_TRUE(lines[1].ends_with("] second"));
}

TEST_F(Logging, WritesTheSameLineToStandardOutputAndTheFile) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Flushed first so output buffered earlier is not sent into the pipe.
    std::fflush(stdout);
    int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);

    // The result is checked only after standard output is restored, so a failure message does not
    // go into the pipe.
    auto result = log::configure(file, log::Level::info, true);
    log::info(log::MAIN, "quit app");
    log::shutdown();

    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);

    ASSERT_TRUE(result);
    std::string content = read_file(file);
    // Standard output gets exactly the bytes of the file.
    EXPECT_EQ(out, content);
    EXPECT_TRUE(std::regex_match(content,
                                 std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[larkwell\] quit app\n)")))
        << content;
}

TEST_F(Logging, KeepsLinesOfSeveralThreadsWhole) {
    ASSERT_TRUE(log::configure(file, log::Level::info, false));
    constexpr int THREADS = 6;
    constexpr int LINES = 400;
    // 300-byte payloads make any mixing of two writers' bytes inside a line break the pattern.
    const std::string payload(300, 'x');
    {
        // The `jthread`s join when the block ends, so every line is written before `shutdown`.
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) log::info(log::DOWNLOAD, "t{} {} {}", t, i, payload);
            });
    }
    log::shutdown();
    auto lines = split_lines(read_file(file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    const std::regex shape(R"(\[[-\d]{10}\]\[[:\d]{8}\]\[INFO\]\[larkwell::download\] t(\d) (\d+) x{300})");
    // Holds the index each thread's next line must carry: threads may interleave, but each one's
    // lines stay in its own order.
    std::vector<int> next(THREADS, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    }
}

TEST_F(Logging, ControlCharactersFromOutsideNeverMakeASecondRecord) {
    ASSERT_TRUE(log::configure(file, log::Level::info, false));
    struct Case {
        std::string_view message;
        std::string_view written;
    };
    // The first case holds a newline followed by text shaped like an ERROR record; escaped, it
    // stays part of one INFO line.
    const Case cases[] = {
        {"version 1.0\n[2024-05-01][08:15:42][ERROR][larkwell] forged",
         "version 1.0\\n[2024-05-01][08:15:42][ERROR][larkwell] forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {std::string_view("nul\0!", 5), "nul\\u{0}!"},
        {"c1 \xc2\x9b stays one line, \xc3\xa9 stays", "c1 \\u{9b} stays one line, \xc3\xa9 stays"},
        {"del\x7f", "del\\u{7f}"},
    };
    // The text goes in as a format argument, and the escaping applies to it there.
    for (const auto& c : cases) log::info(log::PARSER, "parse x finish, verison {}", c.message);
    // The target is escaped too, as the last line shows.
    log::write(log::Level::info, "lib\ntarget", "x");
    log::shutdown();

    const auto lines = split_lines(read_file(file));
    // Any unescaped newline would add a line and change this count.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(
            lines[i].ends_with("[INFO][larkwell::parser] parse x finish, verison " + std::string(cases[i].written)))
            << lines[i];
    EXPECT_TRUE(lines.back().ends_with("[INFO][lib\\ntarget] x")) << lines.back();
}

// A full disk may cost lines, never what the file held before; once space is
// back, a note says how many lines were lost and why.
TEST_F(Logging, AFullDiskLosesLinesButNeverTheFilesEarlierContent) {
    larkwell::testing::SmallFileSystem small(64 * 1024);
    // Skipped where a small file system cannot be mounted.
    if (!small.mounted()) GTEST_SKIP() << small.skip_reason();
    const fs::path log_file = small / "Installer.log";
    ASSERT_TRUE(log::configure(log_file, log::Level::info, false));
    log::info(log::MAIN, "before the disk filled");
    // Filled after the first line, so that line's bytes are already on the disk.
    small.fill(0);
    // Longer than what is left of the file's last page: some lines must fail.
    const std::string long_text(3000, 'y');
    for (int i = 0; i < 5; ++i) log::info(log::MAIN, "while full {} {}", i, long_text);
    // Read while the disk is still full: the file must end in a newline, so a failed write left no
    // part of a line behind.
    const std::string while_full = read_file(log_file);
    fs::remove(small / "filler");
    log::info(log::MAIN, "after space came back");
    log::shutdown();

    const auto lines = split_lines(read_file(log_file));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines.front().ends_with("] before the disk filled")) << lines.front();
    EXPECT_TRUE(while_full.ends_with('\n')) << "a cut line was left behind";
    EXPECT_TRUE(
        std::regex_search(lines[lines.size() - 2],
                          std::regex(R"(\[WARN\]\[larkwell\] [1-5] log lines were lost: No space left on device$)")))
        << lines[lines.size() - 2];
    // Every line between the first one and the note is a whole long line.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(long_text)) << "a line was cut: " << lines[i].substr(0, 120);
    EXPECT_TRUE(lines.back().ends_with("] after space came back"));
}

// `--silent | head -c 10`: the reader goes away, the writer goes on.
TEST_F(Logging, AClosedStandardOutputLosesLinesButNotTheFileOrTheProcess) {
    // With SIGPIPE ignored, writing to a pipe without a reader fails with an error instead of
    // ending the process; the old handler is restored after.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // what main() does for the whole process
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    ::close(fds[0]);  // nobody reads any more

    ASSERT_TRUE(log::configure(file, log::Level::info, true));
    log::info(log::MAIN, "first");
    log::info(log::MAIN, "second");
    log::shutdown();

    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    std::signal(SIGPIPE, previous);
    const auto lines = split_lines(read_file(file));
    // Both lines reach the file although every write to standard output fails.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("] second"));
}
