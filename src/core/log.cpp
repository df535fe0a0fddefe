// The process-wide logging facility: one mutex guards the configuration and
// both outputs, so a line is formatted (time first) and written to standard
// output and then to the file while no other thread can write; lines therefore
// never interleave and the file order is the order of writing.
//
// Records of libraries that log through spdlog's default logger reach the
// facility through a forwarding sink installed by configure(); their target is
// the spdlog logger's name.
#include "core/log.h"

#include "core/own_file.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace larkwell::log {
namespace {

constexpr std::uintmax_t MAX_LOG_FILE_SIZE = 40000;

struct Facility {
    std::mutex mutex;  // guards everything below and both outputs
    bool configured = false;
    Level filter = Level::info;
    bool to_stdout = true;
    UniqueFd file;                    // the log file
    std::filesystem::path file_path;  // where `file` was opened
    // Lines the file lost since its last good write, and why (a full disk).
    std::uint64_t lost_lines = 0;
    int lost_errno = 0;
};

Facility& facility() {
    static Facility* instance = new Facility();  // never destroyed: usable during exit
    return *instance;
}

struct Captures {
    std::mutex mutex;
    std::vector<LogCapture*> alive;
};

Captures& captures() {
    static Captures* instance = new Captures();
    return *instance;
}

bool passes(Level level, Level filter) {
    return level != Level::trace && static_cast<int>(level) <= static_cast<int>(filter);
}

// Routes spdlog's default logger into the facility.
class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level = Level::trace;
        switch (msg.level) {
        case spdlog::level::critical:
        case spdlog::level::err: level = Level::error; break;
        case spdlog::level::warn: level = Level::warn; break;
        case spdlog::level::info: level = Level::info; break;
        case spdlog::level::debug: level = Level::debug; break;
        default: level = Level::trace; break;
        }
        write(level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
              std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

void install_spdlog_bridge(Level filter) {
    static std::shared_ptr<spdlog::logger> bridge = [] {
        auto logger = std::make_shared<spdlog::logger>("spdlog", std::make_shared<ForwardingSink>());
        spdlog::set_default_logger(logger);
        return logger;
    }();
    bridge->set_level(filter == Level::debug ? spdlog::level::debug : spdlog::level::info);
}

void append_hex_escape(std::string& out, unsigned value) { out += fmt::format("\\u{{{:x}}}", value); }

bool is_c1_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Appends one line to the log file whole or not at all: a write that fails
// part-way (a full disk) is cut back to the previous end, so the file keeps
// its earlier content and never ends in half a line. Returns 0 or the errno.
int append_whole_line(int fd, std::string_view line) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const int error = write_all(fd, line);
    if (error != 0 && end >= 0) (void)::ftruncate(fd, end);
    return error;
}

void write_to_file(Facility& f, std::string_view line) {
    std::string text;
    if (f.lost_lines > 0) {
        // The note and the line go in one write: a note never stands alone
        // in front of a line that was lost again.
        text = format_line(std::chrono::system_clock::now(), Level::warn, MAIN,
                           fmt::format("{} log lines were lost: {}", f.lost_lines, std::strerror(f.lost_errno)));
        text += '\n';
    }
    text += line;
    if (const int error = append_whole_line(f.file.get(), text); error != 0) {
        ++f.lost_lines;
        f.lost_errno = error;
        return;
    }
    f.lost_lines = 0;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    }
    return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, level_name(level), target, message);
}

Result<> configure(const std::filesystem::path& log_file, Level level, bool to_stdout) {
    namespace fs = std::filesystem;
    if (log_file.empty()) return fail("app_log_dir is None");

    std::error_code ec;
    fs::path dir = log_file.parent_path();
    if (!dir.empty() && !fs::exists(dir, ec)) {
        // create_directories uses mode 0777; the umask applies.
        fs::create_directories(dir, ec);
        if (ec) return fail(ec.message());
    }

    struct stat info {};
    if (::lstat(log_file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > MAX_LOG_FILE_SIZE) {
        if (::unlink(log_file.c_str()) != 0) return fail(std::strerror(errno));
    }

    // The log keeps its own writer instead of write_file_atomic(): it appends
    // one line at a time to a file that stays open for the whole process, and
    // O_APPEND writes of whole lines are what survive a crash mid-run; a
    // replace-the-whole-file write would rewrite the log for every line. The
    // lines themselves go through write_all(), the shared retrying loop.
    // Opened as a file of ours (core/own_file.h): a FIFO there would block
    // every run in open(), a link or a second hard link would have the lines
    // appended to someone else's file. Such an entry is removed (the link
    // itself, the hard link's name only) and the log starts afresh, saying
    // so once it is set up; a folder there is the error.
    std::optional<std::string> replaced;
    auto opened = open_own_file(log_file, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened && is_odd_file(opened.error())) {
        if (fs::symlink_status(log_file, ec).type() == fs::file_type::directory) return fail(opened.error());
        replaced = opened.error().message;
        if (::unlink(log_file.c_str()) != 0) return fail(opened.error());
        opened = open_own_file(log_file, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    }
    if (!opened) return fail(opened.error());

    {
        Facility& f = facility();
        std::lock_guard lock(f.mutex);
        f.file = std::move(*opened);
        f.file_path = log_file;
        f.filter = level == Level::trace ? Level::debug : level;
        f.to_stdout = to_stdout;
        f.configured = true;
    }
    install_spdlog_bridge(level);
    if (replaced) warn(MAIN, "removing {}", *replaced);
    return {};
}

void shutdown() {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    f.configured = false;
    f.file.reset();
    f.file_path.clear();
}

std::filesystem::path file_path() {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    return f.file_path;
}

bool enabled(Level level) {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    return f.configured && passes(level, f.filter);
}

bool capturing() {
    Captures& c = captures();
    std::lock_guard lock(c.mutex);
    return !c.alive.empty();
}

void write(Level level, std::string_view target, std::string_view message) {
    {
        Captures& c = captures();
        std::lock_guard lock(c.mutex);
        for (LogCapture* capture : c.alive) capture->add({level, std::string(target), std::string(message)});
    }

    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    if (!f.configured || !passes(level, f.filter)) return;
    std::string line =
        format_line(std::chrono::system_clock::now(), level, escape_controls(target), escape_controls(message));
    line += '\n';
    // A failing output loses this line; the other output still gets it. A
    // closed standard output (EPIPE; SIGPIPE is ignored) only loses lines.
    if (f.to_stdout) write_all(STDOUT_FILENO, line);
    if (f.file.get() >= 0) write_to_file(f, line);
}

namespace {

// Appends `text` with every control character escaped (\n, \r, \t, else
// \u{..} in hex, C1 characters included), so that it stays on one line. For
// quoted(), also '"', '\' and NUL, which only matter inside quotes.
void append_escaped(std::string& out, std::string_view text, bool inside_quotes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (inside_quotes) {
            switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
            }
        }
        if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
        } else if (is_c1_at(text, i)) {
            // C1 control characters (U+0080..U+009F), encoded in two bytes.
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    const auto needs_escape = [&] {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7f || is_c1_at(text, i)) return true;
        }
        return false;
    };
    if (!needs_escape()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    append_escaped(out, text, false);
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += log::quoted(items[i]);
    }
    out += ']';
    return out;
}

LogCapture::LogCapture() {
    Captures& c = captures();
    std::lock_guard lock(c.mutex);
    c.alive.push_back(this);
}

LogCapture::~LogCapture() {
    Captures& c = captures();
    std::lock_guard lock(c.mutex);
    c.alive.erase(std::remove(c.alive.begin(), c.alive.end(), this), c.alive.end());
}

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Record& r : records_)
        if (target.empty() || r.target == target) out.push_back(r.message);
    return out;
}

bool LogCapture::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void LogCapture::add(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

}  // namespace larkwell::log
