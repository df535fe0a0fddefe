// larkwell-serve: serves one directory over HTTP on 127.0.0.1.
//
//   larkwell-serve --root DIR [--port N] [--port-file FILE]
//
// GET and HEAD with byte ranges (206 with Content-Range), correct
// Content-Length. --port 0 (the default) takes a free port; --port-file writes
// the chosen port (written whole, then renamed into place) so that a script
// can start the server in the background and wait for the file. One line per
// request goes to stderr. SIGTERM or SIGINT stops the server; exit status 0.
// --help and --version answer on stdout; a bad argument prints the usage on
// stderr, status 2.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <time.h>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/atomic_write.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: larkwell-serve --root DIR [--port N] [--port-file FILE]\n"
    "       larkwell-serve --help | --version\n";

int usage() {
    std::cerr << USAGE;
    return 2;
}

// Atomic, so a script polling for the file never reads a partial number.
bool write_port_file(const fs::path& file, int port) {
    return larkwell::write_file_atomic(file, std::to_string(port) + "\n").has_value();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    int port = 0;
    fs::path port_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << USAGE << "Serves DIR over HTTP on 127.0.0.1 (GET and HEAD with byte ranges).\n";
            return 0;
        }
        if (arg == "--version") {
            std::cout << "larkwell-serve " << LARKWELL_TOOLS_VERSION << "\n";
            return 0;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "--root") {
            root = argv[++i];
        } else if (arg == "--port") {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 65535) return usage();
            port = static_cast<int>(value);
        } else if (arg == "--port-file") {
            port_file = argv[++i];
        } else {
            return usage();
        }
    }
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) {
        std::cerr << "larkwell-serve: not a directory: " << root << "\n";
        return 2;
    }

    // Signals are taken by one waiting thread, so stop() never runs inside a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    if (!server.set_mount_point("/", fs::absolute(root).string())) {
        std::cerr << "larkwell-serve: cannot serve " << root << "\n";
        return 2;
    }
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::string range = req.has_header("Range") ? " range=" + req.get_header_value("Range") : "";
        std::fprintf(stderr, "%s %s%s -> %d\n", req.method.c_str(), req.target.c_str(), range.c_str(), res.status);
    });

    int chosen =
        port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (chosen <= 0) {
        std::cerr << "larkwell-serve: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    if (!port_file.empty() && !write_port_file(port_file, chosen)) {
        std::cerr << "larkwell-serve: cannot write " << port_file << "\n";
        return 1;
    }
    std::fprintf(stderr, "larkwell-serve: serving %s on http://127.0.0.1:%d\n", root.c_str(), chosen);

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        const timespec tick{0, 200 * 1000 * 1000};
        while (!done) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                server.stop();
                return;
            }
        }
    });
    bool ok = server.listen_after_bind();
    done = true;
    waiter.join();
    if (!ok) {
        std::cerr << "larkwell-serve: listen failed\n";
        return 1;
    }
    return 0;
}
