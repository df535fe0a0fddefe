// Feed benchmark: peak memory while reading the largest feed the installer
// accepts (Settings::max_feed_bytes, 16 MiB), in the shapes that cost most.
//
//   feed_bench [bytes]
//
// Each shape runs in a child process: the child builds the document text,
// resets its peak RSS (Linux /proc/self/clear_refs), reads the document with parse_feed_document() as the
// installer does after the fetch, and reports the growth of its peak RSS.
// Shapes: short keys at the top level (ignored keys), a long list of minimal
// components (all kept), and one comment (nothing to keep). It prints
// figures and checks nothing by itself.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "feed/feed_document.h"

namespace {

const char* const HEAD =
    "version: 1.0.0\nfiles:\n  - url: App-1.0.0.zip\n    sha512: "
    "Qm9ndXNTaGE1MTJCb2d1c1NoYTUxMkJvZ3VzU2hhNTEyQm9ndXNTaGE1MTJCb2d1c1NoYTUxMkJvZ3VzU2hhNTEyQm9n\n    size: 100\n";

std::string short_keys(std::size_t bytes) {
    std::string text = HEAD;
    text += "componments: []\n";
    for (std::size_t i = 0; text.size() < bytes - 16; ++i) text += "k" + std::to_string(i) + ": 1\n";
    return text;
}

std::string many_components(std::size_t bytes) {
    std::string text = HEAD;
    text += "componments:\n";
    for (std::size_t i = 0; text.size() < bytes - 64; ++i)
        text += "- {role: r" + std::to_string(i) + ", version: 1, url: u, md5: '', size: 1}\n";
    return text;
}

std::string one_comment(std::size_t bytes) {
    std::string text = HEAD;
    text += "componments: []\n# ";
    text.append(bytes - text.size() - 1, 'c');
    text += '\n';
    return text;
}

// The process's peak resident size (VmHWM) in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Starts a new peak at the current size, so that building the text does not count.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void measure(const char* name, std::string (*make)(std::size_t), std::size_t bytes) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        std::string text = make(bytes);
        text.shrink_to_fit();
        reset_peak();
        const long before = peak_kib();
        const auto config = larkwell::feed::parse_feed_document(text);
        const long after = peak_kib();
        const double growth = static_cast<double>(after - before) * 1024.0;
        std::printf(
            "%-16s feed %8.2f MiB  %-8s  peak RSS %7.1f MiB -> %7.1f MiB  reading took %7.1f MiB = %.2f x the feed\n",
            name, static_cast<double>(text.size()) / 1048576.0, config ? "accepted" : "refused",
            static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0, growth / 1048576.0,
            growth / static_cast<double>(text.size()));
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 0)
                                       : static_cast<std::size_t>(larkwell::build_settings().max_feed_bytes);
    std::printf("feed_bench: documents of %zu bytes (the feed limit), read by parse_feed_document\n", bytes);
    measure("short keys", short_keys, bytes);
    measure("many components", many_components, bytes);
    measure("one comment", one_comment, bytes);
    return 0;
}
