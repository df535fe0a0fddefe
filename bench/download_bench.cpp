// Download benchmark: the segmented downloader against curl and aria2c.
//
//   download_bench fetch <url> <directory>
//       Downloads one file with download_file() (progress drained by a
//       thread, as the installation run does). Exit status 0 on success.
//   download_bench compare --full <url> --limited <url> --small <url> --out <dir> [--runs N]
//       Runs each tool in a child process and reports, per scenario, the
//       median wall time, CPU time (user + sys from wait4) and peak RSS
//       (ru_maxrss): `fetch` of this program, "curl -o" and "aria2c -x4 -s4".
//       --full: a large file at full loopback speed; --limited: a file served
//       with a per-connection rate limit; --small: a smaller file of the same
//       server, for the RSS comparison with --full.
//
// It prints figures and checks nothing by itself; bench/run-download-bench
// sets up the server and the files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/task.h"
#include "download/downloader.h"
#include "net/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace larkwell;

int fetch(const std::string& url, const fs::path& directory) {
    auto client = net::create_http_client(90);
    if (!client) {
        fmt::print(stderr, "client: {}\n", client.error().message);
        return 2;
    }
    download::ByteCounter progress;
    auto path = download::download_file("bench", url, directory, *client, {}, progress);
    const std::uint64_t received = progress.load();
    if (!path) {
        fmt::print(stderr, "download: {}\n", path.error().message);
        return 1;
    }
    if (received == 0) {
        fmt::print(stderr, "download: no progress reported\n");
        return 1;
    }
    return 0;
}

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // user + sys seconds
    double rss = 0;   // MiB
    bool ok = false;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

Sample run_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    Sample sample;
    if (pid < 0) return sample;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) return sample;
    sample.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    sample.rss = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB on Linux
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sample;
}

std::string file_name_of(const std::string& url) { return download::get_file_name(url); }

std::vector<std::string> command_for(const std::string& tool, const std::string& self, const std::string& url,
                                     const fs::path& out) {
    const std::string name = file_name_of(url);
    if (tool == "larkwell") return {self, "fetch", url, out.string()};
    if (tool == "curl") return {"curl", "-s", "-S", "-f", "-o", (out / name).string(), url};
    return {"aria2c",
            "-q",
            "-x4",
            "-s4",
            "--file-allocation=none",
            "--allow-overwrite=true",
            "--auto-file-renaming=false",
            "--console-log-level=error",
            "-d",
            out.string(),
            "-o",
            name,
            url};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
    double wall, cpu, rss;
};

// Runs every tool once per round, the tools interleaved, so that a change of
// the machine's load hits them alike; reports the medians.
std::map<std::string, Figures> measure(const std::vector<std::string>& tools, const std::string& self,
                                       const std::string& url, const fs::path& out, int runs, std::uint64_t& size) {
    std::map<std::string, std::vector<Sample>> samples;
    const fs::path target = out / file_name_of(url);
    for (int i = 0; i < runs; ++i) {
        for (const auto& tool : tools) {
            std::error_code ec;
            fs::remove(target, ec);
            const Sample s = run_child(command_for(tool, self, url, out));
            const std::uint64_t got = fs::exists(target) ? fs::file_size(target) : 0;
            fs::remove(target, ec);
            if (!s.ok || got == 0 || (size != 0 && got != size)) {
                fmt::print(stderr, "{} failed on {} ({} bytes)\n", tool, url, got);
                std::exit(1);
            }
            size = got;
            samples[tool].push_back(s);
        }
    }
    std::map<std::string, Figures> figures;
    for (const auto& [tool, list] : samples) {
        std::vector<double> wall, cpu, rss;
        for (const auto& s : list) {
            wall.push_back(s.wall);
            cpu.push_back(s.cpu);
            rss.push_back(s.rss);
        }
        figures[tool] = {median(wall), median(cpu), median(rss)};
    }
    return figures;
}

int compare(const std::map<std::string, std::string>& opt, const std::string& self) {
    const fs::path out = opt.at("--out");
    const int runs = opt.contains("--runs") ? std::stoi(opt.at("--runs")) : 3;
    fs::create_directories(out);
    fmt::print("median of {} rounds; wall and CPU (user+sys) in seconds, peak RSS in MiB\n\n", runs);
    fmt::print("{:<22} {:<9} {:>8} {:>8} {:>8} {:>12}\n", "scenario", "tool", "wall", "cpu", "rss", "bytes");
    std::fflush(stdout);

    std::map<std::string, std::map<std::string, Figures>> all;
    auto scenario = [&](const std::string& label, const std::string& url, const std::vector<std::string>& tools) {
        std::uint64_t size = 0;
        all[label] = measure(tools, self, url, out, runs, size);
        for (const auto& tool : tools) {
            const Figures& f = all[label][tool];
            fmt::print("{:<22} {:<9} {:>8.3f} {:>8.3f} {:>8.1f} {:>12}\n", label, tool, f.wall, f.cpu, f.rss, size);
        }
        std::fflush(stdout);
    };
    scenario("full speed", opt.at("--full"), {"larkwell", "curl", "aria2c"});
    scenario("rate limited", opt.at("--limited"), {"larkwell", "curl", "aria2c"});
    scenario("small file", opt.at("--small"), {"larkwell"});

    const auto& full = all["full speed"];
    const auto& limited = all["rate limited"];
    const double rss_big = full.at("larkwell").rss, rss_small = all["small file"].at("larkwell").rss;
    const double rss_spread = std::abs(rss_big - rss_small) / std::min(rss_big, rss_small);
    fmt::print(
        "\nfull speed:   wall larkwell/curl {:.2f} (target <= 1.10), cpu larkwell/curl {:.2f} (target <= 1.20)\n",
        full.at("larkwell").wall / full.at("curl").wall, full.at("larkwell").cpu / full.at("curl").cpu);
    fmt::print("rate limited: wall larkwell/aria2c {:.2f} (target <= 1.00), larkwell/curl {:.2f}\n",
               limited.at("larkwell").wall / limited.at("aria2c").wall,
               limited.at("larkwell").wall / limited.at("curl").wall);
    fmt::print(
        "peak RSS:     larkwell {:.1f} MiB (small file) vs {:.1f} MiB (full file), spread {:.1f}% "
        "(target < 32 MiB, within 10%)\n",
        rss_small, rss_big, rss_spread * 100);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 4 && args[1] == "fetch") return fetch(args[2], args[3]);
    if (args.size() >= 2 && args[1] == "compare") {
        std::map<std::string, std::string> opt;
        for (std::size_t i = 2; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
        for (const char* required : {"--full", "--limited", "--small", "--out"}) {
            if (!opt.contains(required)) {
                fmt::print(stderr, "missing {}\n", required);
                return 2;
            }
        }
        return compare(opt, fs::canonical("/proc/self/exe").string());
    }
    fmt::print(stderr,
               "usage: download_bench fetch <url> <directory>\n"
               "       download_bench compare --full <url> --limited <url> --small <url> --out <dir> [--runs N]\n");
    return 2;
}
