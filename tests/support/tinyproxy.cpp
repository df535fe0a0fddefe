/*
 * Runs a tinyproxy process on a loopback port for the life of a test object. The constructor tries
 * at most three kernel-chosen ports. For each one it writes a config into the object's temp
 * folder, starts the program in the foreground and polls for a listener for up to 10 seconds. It
 * tries the next port when the child exits first or never listens. On any failure `why_` holds the
 * reason and `port_` stays 0. The destructor stops and reaps whatever child is still owned, and
 * `forwarded()` only inspects a request's Via header.
 */
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.h"

namespace larkwell::testing {
namespace {

// The constructor checks this path before starting anything; when it is absent, it returns with
// `why_` set and no process.
constexpr const char* PROGRAM = "/usr/bin/tinyproxy";

// A port nothing listens on right now (the kernel's choice).
std::uint16_t free_port() {
    // Binding with `sin_port` left at zero lets the kernel pick the port, and `getsockname` reads
    // it back. The socket is closed at once, so another process may take the port before tinyproxy
    // binds it, which is why the constructor retries. Any failing call gives 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Tinyproxy::Tinyproxy() {
    if (!std::filesystem::exists(PROGRAM)) {
        why_ = std::string(PROGRAM) + " is missing (Debian package tinyproxy)";
        return;
    }
    // Stops as soon as an attempt sets `port_`, so a proxy that is already listening is never
    // replaced.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        const std::uint16_t port = free_port();
        const auto config = dir_ / "tinyproxy.conf";
        write_file(config, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                                       "LogLevel Info\nLogFile \"{}\"\n",
                                       port, (dir_ / "tinyproxy.log").string()));
        // `-d` keeps tinyproxy in the foreground, so `pid_` is the proxy itself and
        // `waitpid`/`kill` act on it directly.
        pid_ = start_process({PROGRAM, "-d", "-c", config.string()}, dir_ / "output");
        if (pid_ <= 0) {
            why_ = "tinyproxy could not be started";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(port)) {
                port_ = port;
                break;
            }
            // WNOHANG reaps an exited child without blocking, and resetting `pid_` keeps the
            // destructor from signalling a reaped pid.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // ended: the port was taken meanwhile?
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On a timeout the child is still alive: it is stopped and reaped so that it neither holds
        // the port nor leaks into the next attempt.
        if (port_ == 0 && pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    // Reached only after every attempt failed; the child's captured output becomes the reason.
    if (port_ == 0) why_ = "tinyproxy did not start listening: " + read_file(dir_ / "output");
}

Tinyproxy::~Tinyproxy() {
    // Blocking `waitpid` after SIGTERM reaps the child, so no zombie outlives the test.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string Tinyproxy::host_port() const { return fmt::format("127.0.0.1:{}", port_); }

// A missing Via header gives false. Otherwise "tinyproxy" may appear anywhere in its value.
bool Tinyproxy::forwarded(const Request& request) {
    const auto via = request.header("Via");
    return via && via->find("tinyproxy") != std::string::npos;
}

}  // namespace larkwell::testing
