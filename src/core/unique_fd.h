// Ownership of one POSIX file descriptor, and the read and write loops that go
// with it.
//
// UniqueFd closes its descriptor when it is destroyed or reset; it moves but
// does not copy. A negative value means "no descriptor" (what ::open returns
// on failure), so `UniqueFd fd(::open(...)); if (fd.get() < 0) ...` is the
// usual form.
// Thread: one owner at a time, like the descriptor itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace larkwell {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

    // Closes now and ignores the result (destruction does the same).
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Closes now and returns what ::close returned (errno is set on -1): a
    // delayed write error shows here. Without a descriptor it returns 0.
    int close() {
        if (fd_ < 0) return 0;
        int rc = ::close(std::exchange(fd_, -1));
        return rc;
    }

private:
    int fd_ = -1;
};

// One ::read that is started again after EINTR (a signal handler installed
// without SA_RESTART must not end a read early). Returns what ::read returns:
// the byte count, 0 at end of file, or -1 with errno set.
inline ssize_t read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Writes the whole buffer, retrying after EINTR and after short writes.
// Returns 0, or the errno of the write that failed (what came before it stays
// written).
inline int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace larkwell
