/*
 * Provides blocking socket plumbing for loopback test servers. StopSignal is a self-pipe whose
 * read end joins every poll, so one fire() wakes the waits that include it. AcceptLoop accepts on
 * its own thread and runs serve on a new thread for each connection. stop_and_join fires the
 * signal, shuts the connections in ConnectionSet down and joins every thread. Connection wraps one
 * socket, plain or TLS, behind a byte buffer used by the line, head and exact-length readers. A
 * global multiset records the proxy's upstream ports.
 */
#include "support/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace larkwell::testing::io {

StopSignal::StopSignal() {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of child processes.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

StopSignal::~StopSignal() {
    ::close(read_fd_);
    ::close(write_fd_);
}

void StopSignal::fire() {
    // The byte is never read back, so one write keeps the pipe readable for good.
    if (fired()) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(write_fd_, &c, 1);
}

bool StopSignal::fired() const {
    pollfd p{read_fd_, POLLIN, 0};
    // A zero timeout makes this a non-blocking check.
    return ::poll(&p, 1, 0) > 0;
}

void ConnectionSet::add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.insert(fd);
}

void ConnectionSet::remove(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
}

void ConnectionSet::shutdown_all() {
    std::lock_guard lock(mutex_);
    // shutdown, not close: blocked reads wake up, and each descriptor is still closed by its own
    // thread.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

int listen_loopback(std::uint16_t port, std::uint16_t& chosen) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
    }
    // Read back from the socket, so a requested port 0 reports the port actually bound.
    chosen = local_port(fd);
    return fd;
}

int accept_or_stop(int listen_fd, const StopSignal& stop) {
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // The stop signal is checked before the listener, so stopping wins when both are ready.
        if (p[1].revents) return -1;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return fd;
            }
            // Interrupted calls and connections aborted before accept are retried; other errors
            // end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
    }
}

std::uint16_t AcceptLoop::start(std::function<void(int fd)> serve, std::function<void()> on_accept,
                                std::uint16_t wanted) {
    std::uint16_t port = 0;
    listen_fd_ = listen_loopback(wanted, port);
    // Kept as a member because connection threads call it after the accepting thread has returned.
    serve_ = std::move(serve);  // outlives the accepting thread: connection threads call it
    acceptor_ = std::thread([this, on_accept = std::move(on_accept)] {
        for (;;) {
            int fd = accept_or_stop(listen_fd_, stop_);
            if (fd < 0) return;
            if (on_accept) on_accept();
            // Threads are added under the lock because stop_and_join takes the list from another
            // thread.
            std::lock_guard lock(threads_mutex_);
            threads_.emplace_back([this, fd] { serve_(fd); });
        }
    });
    return port;
}

void AcceptLoop::stop_and_join() {
    stop_.fire();
    // Joining the acceptor first means no new connection thread can start after this point.
    if (acceptor_.joinable()) acceptor_.join();
    open_.shutdown_all();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // The list is swapped out so the joins run without holding the lock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

int connect_to(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    // Tries each resolved IPv4 address in turn and keeps the first socket that connects.
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

static std::uint16_t port_of(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // IPv4 only; 0 when the address cannot be read.
    return rc == 0 ? ntohs(addr.sin_port) : 0;
}

std::uint16_t local_port(int fd) { return port_of(fd, false); }
std::uint16_t peer_port(int fd) { return port_of(fd, true); }

namespace {
std::mutex PROXY_PORTS_MUTEX;
// A multiset, so a port registered twice stays known until it is unregistered twice.
std::multiset<std::uint16_t> PROXY_PORTS;
}  // namespace

void register_proxy_port(std::uint16_t port) {
    std::lock_guard lock(PROXY_PORTS_MUTEX);
    PROXY_PORTS.insert(port);
}

void unregister_proxy_port(std::uint16_t port) {
    std::lock_guard lock(PROXY_PORTS_MUTEX);
    // Erasing by iterator removes one occurrence; erasing by value would remove them all.
    if (auto it = PROXY_PORTS.find(port); it != PROXY_PORTS.end()) PROXY_PORTS.erase(it);
}

bool is_proxy_port(std::uint16_t port) {
    std::lock_guard lock(PROXY_PORTS_MUTEX);
    return PROXY_PORTS.contains(port);
}

SSL_CTX* make_server_ctx(const std::string& cert_file, const std::string& key_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The context is freed before throwing, so a failed load leaves nothing allocated.
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load " + cert_file);
    }
    return ctx;
}

void free_ctx(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

Connection::~Connection() { close(); }

void Connection::close() {
    // The SSL object is freed before its descriptor is closed; both are reset, so repeated calls
    // do nothing.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Connection::accept_tls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        // Clears the thread's OpenSSL error queue so a failed handshake does not affect later
        // calls.
        ERR_clear_error();
        return false;
    }
    return true;
}

long Connection::raw_read(char* data, std::size_t size) {
    for (;;) {
        // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
        // while any are pending.
        bool pending = ssl_ && SSL_pending(ssl_) > 0;
        if (!pending) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (p[1].revents) return -1;
        }
        if (ssl_) {
            int n = SSL_read(ssl_, data, static_cast<int>(size));
            if (n > 0) return n;
            int err = SSL_get_error(ssl_, n);
            ERR_clear_error();
            // WANT_READ or WANT_WRITE means a TLS record is incomplete; the loop polls and tries
            // again.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
            return -1;
        }
        ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        // A peer close (0) and errors both give -1.
        return -1;
    }
}

bool Connection::fill() {
    char tmp[65536];
    long n = raw_read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Connection::read_head() {
    for (;;) {
        if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = buf_.substr(0, end + 4);
            buf_.erase(0, end + 4);
            return head;
        }
        // Gives up once over 64 KiB is buffered without a blank line; bytes after the head stay in
        // buf_ for the body.
        if (buf_.size() > 65536 || !fill()) return std::nullopt;
    }
}

std::optional<std::string> Connection::read_exact(std::size_t n) {
    // n == 0 returns an empty string without reading.
    while (buf_.size() < n)
        if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

std::optional<std::string> Connection::read_line() {
    for (;;) {
        if (auto end = buf_.find("\r\n"); end != std::string::npos) {
            std::string line = buf_.substr(0, end);
            buf_.erase(0, end + 2);
            return line;
        }
        if (buf_.size() > 65536 || !fill()) return std::nullopt;
    }
}

std::string Connection::take_buffered() {
    std::string out;
    out.swap(buf_);
    return out;
}

std::string Connection::read_some(std::size_t max) {
    // Buffered bytes are returned first, whole, even when there are more than max.
    if (!buf_.empty()) return take_buffered();
    std::string out(max, '\0');
    long n = raw_read(out.data(), max);
    if (n <= 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool Connection::write_all(std::string_view data) {
    while (!data.empty()) {
        if (ssl_) {
            int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        } else {
            // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return true;
}

void Connection::wait_until_gone() {
    // Raw bytes are read and dropped: the connection is closed right after,
    // so a TLS close_notify needs no decoding.
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        char tmp[4096];
        // Reads the socket directly even under TLS; 0 (peer closed) or an error other than EINTR
        // ends the wait.
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    }
}

}  // namespace larkwell::testing::io
