// Installation benchmark: the whole silent installation in-process, the file
// digests, the event relay of the silent mode, and a child-process meter that
// bench/run-install-bench uses to time the separate tools the same way.
//
//   install_bench install --home DIR [--events FILE] [--bundle DIR] [--ca PEM]
//       One silent installation (the install command with the compiled-in
//       profile, FEED_URL from the environment) in a sandboxed home: HOME and
//       the XDG folders inside DIR, the system applications folder in
//       DIR/SystemApplications, "7z" from --bundle (default: the build's
//       bundle). --ca: certificate authorities the run trusts besides the
//       system roots (its Settings::extra_ca_file), for a loopback HTTPS
//       server with a certificate of its own. Events go through the silent
//       mode's printer into a stream that stamps each line with the time
//       since the start (written to --events when given). Prints one line of key=value figures; exit 0
//       after a successful installation.
//   install_bench digest sha512|md5 FILE
//       Prints the hex digest (calc_sha512 / calc_md5) of FILE.
//   install_bench relay [--seconds S] [--threads N]
//       Feeds "Downloading" events into the silent printer as fast as N
//       threads can for S seconds, then one at 100 %, and prints how many went
//       in, how many lines came out, the busiest second and the last line.
//   install_bench swap [--entries N] [--files F] [--dir DIR]
//       Swaps N staged folders of F files each into place (in DIR, default a
//       temporary folder) twice: plainly, and journalled with the folders
//       fsynced after the renames as an installation does; prints both times
//       and the cost of the journal and the fsyncs.
//   install_bench links [--count N]
//       A staging folder with N links (chains of 39 links and links to a
//       parent's file from nested folders), then the link check over it:
//       prints its time and the path steps it walked per link.
//   install_bench measure -- PROGRAM ARGS...
//       Runs PROGRAM, waits for it and prints "wall=S cpu=S user=S sys=S
//       rss_mib=M status=N" (CPU and peak RSS of the child and everything it
//       waited for, from wait4).
//
// It prints figures and checks nothing by itself.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/atomic_write.h"
#include "core/durable.h"
#include "core/staging_dir.h"
#include "install/install_command.h"
#include "stage/unpack.h"
#include "silent/profile.h"
#include "silent/silent.h"
#include "swap/replacement.h"
#include "system/digest.h"
#include "system/platform.h"

#ifndef LARKWELL_BUNDLE_MACOS_DIR
#define LARKWELL_BUNDLE_MACOS_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace larkwell;
using Clock = std::chrono::steady_clock;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A stream buffer that keeps every complete line with the time it was ended
// (seconds since `start`). The silent printer writes one whole line at a
// time under its own lock; the lock here covers reading while it writes.
class StampedLines : public std::streambuf {
public:
    struct Line {
        double at;
        std::string text;
    };
    explicit StampedLines(Clock::time_point start) : start_(start) {}

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        put(traits_type::to_char_type(ch));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }

private:
    void put(char c) {
        std::lock_guard lock(mutex_);
        if (c != '\n') {
            current_ += c;
            return;
        }
        lines_.push_back({std::chrono::duration<double>(Clock::now() - start_).count(), std::move(current_)});
        current_.clear();
    }

    const Clock::time_point start_;
    mutable std::mutex mutex_;
    std::string current_;
    std::vector<Line> lines_;
};

bool is_progress_line(const std::string& line) { return line.find("\"state\":\"Downloading\"") != std::string::npos; }

// Counts what reaches the printer and the CPU time spent handing it over
// (formatting, coalescing and printing on the emitting threads).
class RelayMeter : public events::EventSink {
public:
    RelayMeter(events::EventSink& next, Clock::time_point start) : next_(next), start_(start) {}

    bool emit(const events::Event& event) override {
        const auto before = thread_cpu_ns();
        const bool progress = events::is_downloading(event);
        const bool delivered = next_.emit(event);
        const double at = std::chrono::duration<double>(Clock::now() - start_).count();
        {
            std::lock_guard lock(mutex_);
            ++events_;
            if (progress) {
                if (progress_ == 0) first_progress_ = at;
                last_progress_ = at;
                ++progress_;
            }
        }
        cpu_ns_ += thread_cpu_ns() - before;
        return delivered;
    }

    std::uint64_t events() const { return events_; }
    std::uint64_t progress() const { return progress_; }
    double first_progress() const { return first_progress_; }
    double last_progress() const { return last_progress_; }
    double cpu_ms() const { return static_cast<double>(cpu_ns_.load()) / 1e6; }

private:
    events::EventSink& next_;
    const Clock::time_point start_;
    std::mutex mutex_;
    std::uint64_t events_ = 0, progress_ = 0;
    double first_progress_ = 0, last_progress_ = 0;
    std::atomic<std::int64_t> cpu_ns_{0};
};

struct LineFigures {
    std::size_t lines = 0, progress = 0;
    std::size_t busiest_window = 0;  // most progress lines less than one second apart
    std::size_t busiest_second = 0;  // most progress lines in one second counted from the start
    double out_per_s = 0;            // progress lines per second, the last one left out
    double min_gap = 0;              // shortest time between two progress lines, the last one left out
    double last_gap = 0;             // time between the last two progress lines (the last may be a flush)
    std::string last_progress;       // the "progress" value of the last progress line
    // Phases from the printed lines: from the start to the last progress
    // line, then to the first "Installing" (the digests still running), to
    // "Installing" of the application archive, to "install_finished".
    double download = 0, verify = 0, components = 0, application = 0;
};

LineFigures line_figures(const std::vector<StampedLines::Line>& lines) {
    LineFigures f;
    std::deque<double> window;
    std::map<long, std::size_t> per_second;
    std::vector<double> stamps;
    for (const auto& line : lines) {
        ++f.lines;
        if (!is_progress_line(line.text)) continue;
        ++f.progress;
        stamps.push_back(line.at);
        window.push_back(line.at);
        while (!window.empty() && window.front() <= line.at - 1.0) window.pop_front();
        f.busiest_window = std::max(f.busiest_window, window.size());
        f.busiest_second = std::max(f.busiest_second, ++per_second[static_cast<long>(line.at)]);
        const auto json = nlohmann::json::parse(line.text, nullptr, false);
        if (!json.is_discarded()) f.last_progress = json["payload"]["progress"].dump();
    }
    // The rate of the coalesced lines: the last line is left out, as it may
    // be the flush at the end of the download.
    if (stamps.size() >= 3 && stamps[stamps.size() - 2] > stamps.front())
        f.out_per_s = static_cast<double>(stamps.size() - 2) / (stamps[stamps.size() - 2] - stamps.front());
    for (std::size_t i = 1; i + 1 < stamps.size(); ++i) {
        const double gap = stamps[i] - stamps[i - 1];
        if (i == 1 || gap < f.min_gap) f.min_gap = gap;
    }
    double first_installing = 0, installer = 0, finished = 0;
    for (const auto& line : lines) {
        if (line.text.find("\"state\":\"Installing\"") != std::string::npos) {
            if (first_installing == 0) first_installing = line.at;
            if (line.text.find("\"role\":\"installer\"") != std::string::npos) installer = line.at;
        }
        if (line.text.find("\"event\":\"install_finished\"") != std::string::npos) finished = line.at;
    }
    if (!stamps.empty() && first_installing > 0 && installer > 0 && finished > 0) {
        f.download = stamps.back();
        f.verify = first_installing - stamps.back();
        f.components = installer - first_installing;
        f.application = finished - installer;
    }
    if (stamps.size() >= 2) f.last_gap = stamps.back() - stamps[stamps.size() - 2];
    return f;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

int run_install_once(const std::map<std::string, std::string>& opt) {
    if (!opt.contains("--home")) {
        fmt::print(stderr, "install: --home is required\n");
        return 2;
    }
    const char* feed_env = std::getenv("FEED_URL");
    if (!feed_env || !*feed_env) {
        fmt::print(stderr, "install: set FEED_URL to the release feed\n");
        return 2;
    }
    const std::string feed_url = feed_env;
    const fs::path home = fs::absolute(opt.at("--home"));
    const fs::path bundle =
        opt.contains("--bundle") ? fs::path(opt.at("--bundle")) : fs::path(LARKWELL_BUNDLE_MACOS_DIR);
    fs::create_directories(home / "SystemApplications");
    set_env("HOME", home.string());
    set_env("XDG_DATA_HOME", (home / ".local/share").string());
    set_env("XDG_STATE_HOME", (home / ".local/state").string());
    set_env("XDG_CONFIG_HOME", (home / ".config").string());
    set_env("BROWSER", "true");
    for (const char* proxy : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(proxy);
    sys::set_executable_path_for_testing(bundle / "install_bench");
    sys::set_system_applications_dir_for_testing(home / "SystemApplications");

    // The log file as the installer keeps it; nothing on standard output but figures.
    (void)log::configure(home / "install.log", log::Level::info, false);

    // Every server request goes to the loopback origin of the feed.
    Settings settings = build_settings();
    const auto scheme_end = feed_url.find("://");
    const auto path_start = feed_url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    const std::string origin = feed_url.substr(0, path_start);
    settings.config_origin = origin;
    settings.bugreport_origin = origin;
    if (opt.contains("--ca")) settings.extra_ca_file = fs::absolute(opt.at("--ca")).string();

    auto info = silent::app_info_from_profile(silent::compiled_app_info());
    if (!info) {
        fmt::print(stderr, "install: {}\n", info.error().message);
        return 1;
    }

    const auto start = Clock::now();
    StampedLines stamped(start);
    std::ostream out(&stamped);
    std::optional<events::InstallResult> result;
    double relay_cpu_ms = 0;
    std::uint64_t events_in = 0, progress_in = 0;
    double first_in = 0, last_in = 0;
    {
        silent::SilentEventPrinter printer(out);
        RelayMeter meter(printer, start);
        if (!install::install(*info, meter, settings, FeedFlag{.args = {"install_bench"}, .url = std::nullopt})) {
            fmt::print(stderr, "install: an installation is already running\n");
            return 1;
        }
        const auto before = thread_cpu_ns();
        printer.flush();
        relay_cpu_ms = meter.cpu_ms() + static_cast<double>(thread_cpu_ns() - before) / 1e6;
        result = printer.finished();
        events_in = meter.events();
        progress_in = meter.progress();
        first_in = meter.first_progress();
        last_in = meter.last_progress();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);

    const auto lines = stamped.lines();
    if (opt.contains("--events")) {
        std::ofstream file(opt.at("--events"), std::ios::trunc);
        for (const auto& line : lines) file << fmt::format("{:.3f} {}\n", line.at, line.text);
    }
    const LineFigures f = line_figures(lines);
    const double download_s = std::max(last_in - first_in, 1e-9);
    const bool ok = result && !result->error;
    const double self_cpu = seconds(self.ru_utime) + seconds(self.ru_stime);
    fmt::print(
        "result={} wall={:.3f} cpu={:.3f} self_cpu={:.3f} self_rss_mib={:.1f} child_cpu={:.3f} "
        "child_rss_mib={:.1f} download_s={:.3f} events_in={} progress_in={} progress_in_per_s={:.0f} "
        "lines_out={} progress_out={} progress_out_per_s={:.1f} busiest_second={} busiest_window={} "
        "min_gap_s={:.4f} last_gap_s={:.4f} last_progress={} relay_cpu_ms={:.1f} relay_cpu_pct={:.2f}"
        " phase_download={:.3f} phase_verify={:.3f} phase_components={:.3f} phase_application={:.3f}\n",
        ok ? "ok" : "failed", wall, self_cpu + seconds(children.ru_utime) + seconds(children.ru_stime), self_cpu,
        static_cast<double>(self.ru_maxrss) / 1024.0, seconds(children.ru_utime) + seconds(children.ru_stime),
        static_cast<double>(children.ru_maxrss) / 1024.0, download_s, events_in, progress_in,
        static_cast<double>(progress_in) / download_s, f.lines, f.progress, f.out_per_s, f.busiest_second,
        f.busiest_window, f.min_gap, f.last_gap, f.last_progress, relay_cpu_ms,
        100.0 * relay_cpu_ms / 1000.0 / std::max(self_cpu, 1e-9), f.download, f.verify, f.components, f.application);
    if (!ok) fmt::print(stderr, "install failed: {}\n", result && result->message ? *result->message : "no result");
    log::shutdown();
    return ok ? 0 : 1;
}

int digest(const std::string& kind, const fs::path& file) {
    auto value = kind == "md5" ? sys::calc_md5(file, false) : sys::calc_sha512(file, false);
    if (!value) {
        fmt::print(stderr, "{}: {}\n", file.string(), value.error().message);
        return 1;
    }
    fmt::print("{}  {}\n", *value, file.string());
    return 0;
}

int relay(const std::map<std::string, std::string>& opt) {
    const double duration = opt.contains("--seconds") ? std::stod(opt.at("--seconds")) : 2.0;
    const int threads = opt.contains("--threads") ? std::stoi(opt.at("--threads")) : 4;
    const std::uint64_t total = 1ull << 30;
    const auto start = Clock::now();
    StampedLines stamped(start);
    std::ostream out(&stamped);
    std::uint64_t sent = 0;
    double relay_cpu_ms = 0, elapsed = 0;
    {
        silent::SilentEventPrinter printer(out);
        RelayMeter meter(printer, start);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> received{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    const std::uint64_t bytes = (received += 16384) % total;
                    meter.emit_state({.state = events::InstallState::Downloading,
                                      .role = std::nullopt,
                                      .progress = static_cast<double>(bytes) / static_cast<double>(total) * 100.0,
                                      .total_bytes = total});
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(duration));
        stop = true;
        for (auto& w : workers) w.join();
        meter.emit_state({.state = events::InstallState::Downloading,
                          .role = std::nullopt,
                          .progress = 100.0,
                          .total_bytes = total});
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        printer.flush();
        sent = meter.events();
        relay_cpu_ms = meter.cpu_ms();
    }
    const auto lines = stamped.lines();
    const LineFigures f = line_figures(lines);
    fmt::print(
        "events_in={} events_in_per_s={:.0f} lines_out={} lines_out_per_s={:.1f} busiest_second={} "
        "busiest_window={} min_gap_s={:.4f} last_gap_s={:.4f} last_progress={} relay_cpu_us_per_event={:.2f}\n",
        sent, static_cast<double>(sent) / elapsed, f.progress, f.out_per_s, f.busiest_second, f.busiest_window,
        f.min_gap, f.last_gap, f.last_progress,
        relay_cpu_ms * 1000.0 / static_cast<double>(std::max<std::uint64_t>(sent, 1)));
    return 0;
}

int measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return 2;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) return 2;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fmt::print("wall={:.3f} cpu={:.3f} user={:.3f} sys={:.3f} rss_mib={:.1f} status={}\n", wall,
               seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime), seconds(usage.ru_stime),
               static_cast<double>(usage.ru_maxrss) / 1024.0, code);
    std::fflush(stdout);
    return code;
}

std::map<std::string, std::string> options(const std::vector<std::string>& args, std::size_t from) {
    std::map<std::string, std::string> opt;
    for (std::size_t i = from; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
    return opt;
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path scratch_dir(const std::map<std::string, std::string>& opt, std::string_view what) {
    if (auto it = opt.find("--dir"); it != opt.end()) return fs::path(it->second) / what;
    return fs::temp_directory_path() / fmt::format("larkwell-bench-{}-{}", what, ::getpid());
}

// One swap of `entries` staged folders into `root`, journalled or not.
double one_swap(const fs::path& root, int entries, int files, bool journalled) {
    swap::Replacement replacement;
    for (int i = 0; i < entries; ++i) {
        const fs::path place = root / fmt::format("entry{}", i);
        fs::create_directories(place);
        std::ofstream(place / "old") << "old";
        auto staging = StagingDir::create_beside(place);
        if (!staging) return -1;
        const fs::path entry = staging->path() / place.filename();
        fs::create_directories(entry);
        for (int f = 0; f < files; ++f) std::ofstream(entry / fmt::format("f{}", f)) << "new " << f;
        replacement.add(swap::StagedEntry{.staging = std::move(*staging), .entry = entry}, place);
    }
    std::optional<swap::Replacement::JournalPlan> plan;
    if (journalled) {
        plan = swap::Replacement::JournalPlan{
            .journal_file = root / "journal.json", .registry_file = root / "componments.json", .registry_new = "{}"};
    }
    const auto start = std::chrono::steady_clock::now();
    if (!replacement.commit(plan)) return -1;
    if (!write_file_atomic(root / "componments.json", "{}")) return -1;
    if (!replacement.finish()) return -1;
    return seconds_since(start);
}

// The staged trees' sync alone, as the journalled commit makes it first:
// `entries` folders of `files` fresh files each.
double one_sync(const fs::path& root, int entries, int files) {
    std::vector<fs::path> trees;
    for (int i = 0; i < entries; ++i) {
        const fs::path tree = root / fmt::format(".entry{}.staging-0-{}", i, i);
        fs::create_directories(tree / "entry");
        for (int f = 0; f < files; ++f) std::ofstream(tree / "entry" / fmt::format("f{}", f)) << "new " << f;
        trees.push_back(tree);
    }
    const auto start = std::chrono::steady_clock::now();
    if (!sync_trees(trees)) return -1;
    return seconds_since(start);
}

int swap_bench(const std::map<std::string, std::string>& opt) {
    const int entries = opt.contains("--entries") ? std::stoi(opt.at("--entries")) : 3;
    const int files = opt.contains("--files") ? std::stoi(opt.at("--files")) : 1000;
    const fs::path root = scratch_dir(opt, "swap");
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "plain");
    fs::create_directories(root / "journalled");
    fs::create_directories(root / "synced");
    // Plain: the renames and the registry, as the swap was without its
    // journal; journalled adds the staged trees' sync, the journal's writes
    // with its commit mark and the folder syncs; sync is the trees' sync
    // alone (Linux: the write-out of every file started, then fsync of each
    // file and folder; macOS: fsync of each, then F_FULLFSYNC).
    const double plain = one_swap(root / "plain", entries, files, false);
    const double journalled = one_swap(root / "journalled", entries, files, true);
    const double synced = one_sync(root / "synced", entries, files);
    fs::remove_all(root, ec);
    if (plain < 0 || journalled < 0 || synced < 0) {
        fmt::print(stderr, "swap: a step failed\n");
        return 1;
    }
    fmt::print(
        "entries={} files_each={} swap_s={:.6f} journalled_fsynced_s={:.6f} cost_ms={:.3f} staged_sync_s={:.6f}\n",
        entries, files, plain, journalled, (journalled - plain) * 1000.0, synced);
    return 0;
}

int links(const std::map<std::string, std::string>& opt) {
    const int count = opt.contains("--count") ? std::stoi(opt.at("--count")) : 19500;
    const fs::path root = scratch_dir(opt, "links");
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path top = root / "Olvenna.app";
    int made = 0;
    // A third as parent links from nested folders (up to 200 deep, then a new
    // branch), the rest as chains of 39 links.
    fs::path folder = top / "nested0";
    for (int i = 0; made < count / 3; ++i) {
        if (i % 200 == 0) folder = top / fmt::format("nested{}", i / 200);
        fs::create_directories(folder);
        std::ofstream(folder / "file") << "x";
        folder /= "d";
        fs::create_directories(folder);
        fs::create_symlink("../file", folder / "up");
        ++made;
    }
    for (int chain = 0; made < count; ++chain) {
        const fs::path dir = top / fmt::format("chain{}", chain);
        fs::create_directories(dir);
        std::ofstream(dir / "l0") << "end";
        for (int i = 1; i < 40 && made < count; ++i, ++made)
            fs::create_symlink(fmt::format("l{}", i - 1), dir / fmt::format("l{}", i));
    }
    std::size_t steps = 0;
    const auto start = std::chrono::steady_clock::now();
    auto checked = stage::check_links(root, "bench.zip", &steps);
    const double took = seconds_since(start);
    fs::remove_all(root, ec);
    if (!checked) {
        fmt::print(stderr, "links: {}\n", checked.error().message);
        return 1;
    }
    fmt::print("links={} check_s={:.3f} steps_per_link={:.1f}\n", made, took,
               static_cast<double>(steps) / static_cast<double>(made));
    return 0;
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "install") return run_install_once(options(args, 2));
    if (args.size() == 4 && args[1] == "digest") return digest(args[2], args[3]);
    if (args.size() >= 2 && args[1] == "relay") return relay(options(args, 2));
    if (args.size() >= 2 && args[1] == "swap") return swap_bench(options(args, 2));
    if (args.size() >= 2 && args[1] == "links") return links(options(args, 2));
    if (args.size() >= 4 && args[1] == "measure" && args[2] == "--")
        return measure(std::vector<std::string>(args.begin() + 3, args.end()));
    fmt::print(stderr,
               "usage: install_bench install --home DIR [--events FILE] [--bundle DIR] [--ca PEM]\n"
               "       install_bench digest sha512|md5 FILE\n"
               "       install_bench relay [--seconds S] [--threads N]\n"
               "       install_bench swap [--entries N] [--files F] [--dir DIR]\n"
               "       install_bench links [--count N]\n"
               "       install_bench measure -- PROGRAM ARGS...\n");
    return 2;
}
