// Blocking socket plumbing shared by the test server and the test proxy:
// a stop signal that wakes every wait, a listener on 127.0.0.1, and a
// connection (plain or TLS) with a buffered reader.
//
// Thread: a Connection belongs to one thread; StopSignal and ConnectionSet are
// shared and thread-safe. Internal to tests/support.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace larkwell::testing::io {

// A self-pipe: once fired, its read end stays readable, so every poll() that
// includes it returns at once.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void fire();
    bool fired() const;
    int fd() const { return read_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// Sockets that stop() must shut down to unblock their threads.
class ConnectionSet {
public:
    void add(int fd);
    void remove(int fd);
    void shutdown_all();

private:
    std::mutex mutex_;
    std::set<int> fds_;
};

// Listens on 127.0.0.1 with the given port (0 = a free one). Throws on failure.
int listen_loopback(std::uint16_t port, std::uint16_t& chosen);
// Waits for a connection or the stop signal; -1 when stopped.
int accept_or_stop(int listen_fd, const StopSignal& stop);
// Listens on 127.0.0.1 and accepts on a thread of its own until `stop` fires,
// serving each connection on a new thread. The stop signal and the set of open
// connections belong to the owner, which declares them before this object.
class AcceptLoop {
public:
    AcceptLoop(StopSignal& stop, ConnectionSet& open) : stop_(stop), open_(open) {}
    ~AcceptLoop() { stop_and_join(); }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Listens on a free port (throws on failure), starts accepting and returns
    // the port. `on_accept` (may be empty) runs on the accepting thread before
    // the connection's thread starts; `serve` runs on that thread.
    // `port` 0 takes a free one.
    std::uint16_t start(std::function<void(int fd)> serve, std::function<void()> on_accept = {},
                        std::uint16_t port = 0);
    // Fires the stop signal, joins the accepting thread, shuts the open
    // connections down, joins every connection thread and closes the listener.
    // Later calls do nothing more.
    void stop_and_join();

private:
    StopSignal& stop_;
    ConnectionSet& open_;
    int listen_fd_ = -1;
    std::function<void(int fd)> serve_;
    std::thread acceptor_;
    std::mutex threads_mutex_;
    std::list<std::thread> threads_;
};

// Connects to 127.0.0.1:port (or host:port); -1 on failure.
int connect_to(const std::string& host, std::uint16_t port);
std::uint16_t local_port(int fd);
std::uint16_t peer_port(int fd);

// Local ports of the upstream connections the test proxy holds open, so that
// the server can tell a proxied connection from a direct one.
void register_proxy_port(std::uint16_t port);
void unregister_proxy_port(std::uint16_t port);
bool is_proxy_port(std::uint16_t port);

// SSL_CTX for a server with the given PEM files; throws on failure.
SSL_CTX* make_server_ctx(const std::string& cert_file, const std::string& key_file);
void free_ctx(SSL_CTX* ctx);

class Connection {
public:
    Connection(int fd, const StopSignal& stop) : fd_(fd), stop_(stop) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs the server side of a TLS handshake; false when it failed.
    bool accept_tls(SSL_CTX* ctx);
    bool tls() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }

    // Reads up to and including "\r\n\r\n"; nullopt on close, stop or a head over 64 KiB.
    std::optional<std::string> read_head();
    // Reads exactly n bytes; nullopt on close or stop.
    std::optional<std::string> read_exact(std::size_t n);
    // Reads one line ending in "\r\n" (without it).
    std::optional<std::string> read_line();
    // Bytes already buffered and the raw reads that follow (for tunnels).
    std::string take_buffered();
    // Reads whatever arrives next (at most `max`); empty on close or stop.
    std::string read_some(std::size_t max = 65536);

    bool write_all(std::string_view data);
    // Holds until the peer closes the connection or the stop signal fires
    // (anything the peer sends meanwhile is dropped).
    void wait_until_gone();
    void close();

private:
    bool fill();  // reads more into buf_; false on close or stop
    long raw_read(char* data, std::size_t size);

    int fd_;
    const StopSignal& stop_;
    SSL* ssl_ = nullptr;
    std::string buf_;
};

}  // namespace larkwell::testing::io
