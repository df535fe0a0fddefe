/*
 * Hashes a downloaded file in file order while its bytes are still being written, in any order, so
 * that little is left to hash after the last write. Each write is announced through written() or
 * already_written(). record() feeds the caller's bytes straight to the stream when they extend the
 * claimed prefix and nothing announced overlaps them. Otherwise it keeps the range in pending_,
 * merged by start, and the one caller that holds hashing_ reads each contiguous run back from the
 * file, with the lock released during I/O. Each new prefix goes to the callback, and a rewrite
 * below the prefix reports 2^64 - 1. finish() hashes what is left, or the whole file again.
 */
#include "download/progressive_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "core/log.h"

namespace larkwell::download {

namespace {

// One read from the file, and the most the hasher takes out at once (so that
// a rewrite stops a long catch-up early).
constexpr std::size_t READ_CHUNK = 1 << 20;

// Reads errno, so it must be called right after the failing call, before anything else that may
// set errno.
Error os_error(const char* what, const std::filesystem::path& path) {
    return Error(ErrorKind::disk, std::string(what) + ": " + std::strerror(errno) + ": " + path.string());
}

}  // namespace

// With no algorithm no file is opened and every later call returns at once; O_NOFOLLOW makes the
// open fail on a symbolic link.
Result<std::unique_ptr<ProgressiveDigest>> ProgressiveDigest::open(const std::filesystem::path& file,
                                                                   sys::DigestAlgorithm algorithm, Hashed hashed) {
    UniqueFd fd;
    if (algorithm != sys::DigestAlgorithm::none) {
        fd = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return fail(os_error("cannot open the downloaded file for its digest", file));
    }
    return std::unique_ptr<ProgressiveDigest>(new ProgressiveDigest(std::move(fd), file, algorithm, std::move(hashed)));
}

ProgressiveDigest::ProgressiveDigest(UniqueFd fd, std::filesystem::path path, sys::DigestAlgorithm algorithm,
                                     Hashed hashed)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      algorithm_(algorithm),
      hashed_callback_(std::move(hashed)),
      stream_(algorithm) {
    if (algorithm_ != sys::DigestAlgorithm::none) buffer_ = std::make_unique_for_overwrite<char[]>(READ_CHUNK);
}

void ProgressiveDigest::written(std::uint64_t offset, std::string_view bytes) {
    record(offset, offset + bytes.size(), bytes);
}

void ProgressiveDigest::already_written(std::uint64_t offset, std::uint64_t length) {
    record(offset, offset + length, {});
}

// An empty `direct` means the bytes are read back from the file. claimed_ is the end of the bytes
// taken for hashing; hashed_ trails it while a chunk is being read.
void ProgressiveDigest::record(std::uint64_t offset, std::uint64_t end, std::string_view direct) {
    if (algorithm_ == sys::DigestAlgorithm::none || end <= offset) return;
    std::unique_lock lock(mutex_);
    if (unreliable_) return;
    // The stream may already hold these bytes, so the prefix can no longer follow the file;
    // nothing more is hashed until finish().
    if (offset < claimed_) {
        mark_unreliable();
        return;
    }
    // The caller's bytes are the file's only if no other write announced for
    // the same bytes could have landed after them: the order of the writes
    // and the order of their announcements may differ.
    const bool from_buffer = !direct.empty() && !hashing_ && offset == claimed_ && !overlaps_pending(offset, end);
    if (from_buffer) {
        claimed_ = end;
    } else {
        add_pending(offset, end);
        // Either another caller is hashing and its loop picks this range up, or a gap before the
        // first pending range waits for its bytes.
        if (hashing_ || pending_.begin()->first > claimed_) return;
    }

    // Only one caller hashes at a time, so the stream's updates stay in file order while the lock
    // is released.
    hashing_ = true;
    if (from_buffer) {
        lock.unlock();
        stream_.update(direct);
        lock.lock();
        advance(end);
    }
    while (!unreliable_) {
        const auto piece = take_extendable();
        if (!piece) break;
        lock.unlock();
        const auto read = hash_file(piece->first, piece->second);
        lock.lock();
        // A failed or short read (the file cut short): finish() reads again
        // from byte 0 and reports what it finds.
        if (!read || *read != piece->second - piece->first) {
            mark_unreliable();
            break;
        }
        advance(piece->second);
    }
    hashing_ = false;
}

// Claims at most READ_CHUNK bytes that continue claimed_. For example, with claimed_ 0 and pending
// [0, 3 MiB), it gives [0, 1 MiB) and keeps [1 MiB, 3 MiB). Ranges already below claimed_ are
// dropped.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ProgressiveDigest::take_extendable() {
    while (!pending_.empty()) {
        const auto first = pending_.begin();
        const auto [start, end] = *first;
        if (start > claimed_) return std::nullopt;
        pending_.erase(first);
        if (end <= claimed_) continue;
        const std::uint64_t to = std::min<std::uint64_t>(end, claimed_ + READ_CHUNK);
        if (to < end) pending_.emplace(to, end);
        const std::uint64_t from = claimed_;
        claimed_ = to;
        return std::pair{from, to};
    }
    return std::nullopt;
}

// Only the last range starting before `end` can reach back into [offset, end).
bool ProgressiveDigest::overlaps_pending(std::uint64_t offset, std::uint64_t end) const {
    auto after = pending_.lower_bound(end);
    if (after == pending_.begin()) return false;
    return std::prev(after)->second > offset;
}

// Touching ranges join as well as overlapping ones: [0, 10) and [10, 20) become [0, 20).
void ProgressiveDigest::add_pending(std::uint64_t offset, std::uint64_t end) {
    auto next = pending_.upper_bound(offset);
    if (next != pending_.begin()) {
        const auto before = std::prev(next);
        if (before->second >= offset) {
            offset = before->first;
            end = std::max(end, before->second);
            pending_.erase(before);
        }
    }
    while (next != pending_.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = pending_.erase(next);
    }
    pending_.emplace(offset, end);
}

void ProgressiveDigest::mark_unreliable() {
    unreliable_ = true;
    pending_.clear();
    if (hashed_callback_) hashed_callback_(std::numeric_limits<std::uint64_t>::max());
}

void ProgressiveDigest::advance(std::uint64_t prefix) {
    hashed_ = prefix;
    if (hashed_callback_) hashed_callback_(prefix);
}

// Gives the bytes read; a count short of `to - from` means the file ended first. An interrupted
// read is retried.
Result<std::uint64_t> ProgressiveDigest::hash_file(std::uint64_t from, std::uint64_t to) {
    std::uint64_t done = 0;
    while (from + done < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, to - from - done));
        const ssize_t n = ::pread(fd_.get(), buffer_.get(), want, static_cast<off_t>(from + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("read error", path_));
        }
        if (n == 0) break;
        stream_.update(std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

Result<std::optional<sys::Digest>> ProgressiveDigest::finish(std::uint64_t size) {
    if (algorithm_ == sys::DigestAlgorithm::none) return std::optional<sys::Digest>();
    std::lock_guard lock(mutex_);
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) return fail(os_error("read error", path_));
    // Hashes no further than the file's current size, even when `size` is larger.
    const std::uint64_t limit = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(status.st_size));
    // The stream cannot be trusted after a rewrite, and a prefix past the limit means the file
    // shrank; both start over from byte 0.
    const bool again = unreliable_ || hashed_ > limit;
    if (again) {
        stream_ = sys::DigestStream(algorithm_);
        hashed_ = 0;
    }
    auto read = hash_file(hashed_, limit);
    if (!read) return fail(read.error());
    tail_bytes_ = *read;
    hashed_ += *read;
    // claimed_ follows, so a later record() below the end counts as a rewrite.
    claimed_ = hashed_;
    log::debug(log::DOWNLOAD, "digest of {}: {} bytes hashed after the last write{}", path_.string(), tail_bytes_,
               again ? " (the whole file again: bytes were rewritten or could not be read)" : "");
    return stream_.finish();
}

std::uint64_t ProgressiveDigest::tail_bytes() const {
    std::lock_guard lock(mutex_);
    return tail_bytes_;
}

}  // namespace larkwell::download
