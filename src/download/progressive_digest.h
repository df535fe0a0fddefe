// The digest of a file that is being downloaded, fed as its bytes are written,
// so that the check at the end need not read the whole file again.
//
// The digest runs over the file in file order. The bytes of a write that
// starts exactly where the hashed prefix ends are hashed from the caller's
// buffer; a write ahead of the prefix is only remembered as an interval, and
// its bytes are read back from the file (page cache, not the network) once the
// prefix reaches them. Bytes already in the file when the download began
// (a resumed download) are announced with already_written() and read the same
// way.
//
// The result of finish() always equals compute_file_digest() of the file's
// first `size` bytes, whatever the writes did:
// - a hole never written is read from the file by finish() like any byte;
// - a write that touches bytes already hashed (or being hashed) — a server
//   that ignored a range, a part retried over bytes it had written — makes the
//   incremental digest unreliable: finish() then hashes the file again from
//   byte 0. The rewritten bytes may be identical; that is not checked.
// - two writes ahead of the prefix that overlap are both read from the file
//   after both returned, so the file's final content is what counts.
//
// Thread: written() and already_written() may be called from any thread,
// concurrently. One caller at a time feeds the digest: the one that finds the
// prefix extendable becomes the hasher, takes the extendable bytes out of the
// shared state, advances the prefix marker, and hashes with the lock released,
// looping until nothing extends; the others only record their interval and
// return. A write announced while the hasher reads bytes it took is seen by
// its offset (below the marker), so a catch-up read never holds up the writers.
// finish() and tail_bytes() are called after every writer returned.
// Progress: the optional `hashed` callback is told the hashed prefix each time
// it grows, and 2^64 - 1 once the digest stops following the writes (a
// rewrite); it is called by the hasher with the digest's lock held, so it must
// not call the digest.
// Ownership: owns a read-only descriptor of the file, separate from the
// writers' one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"
#include "system/digest_stream.h"
#include "system/digest_value.h"

namespace larkwell::download {

class ProgressiveDigest {
public:
    using Hashed = std::function<void(std::uint64_t prefix)>;
    // Opens its own read-only descriptor on `file`, which exists (the download
    // created it); with DigestAlgorithm::none it opens nothing and every call
    // is a no-op. `hashed`, when given, follows the prefix (see above).
    // Errors: the open error with the path (kind disk).
    static Result<std::unique_ptr<ProgressiveDigest>> open(const std::filesystem::path& file,
                                                           sys::DigestAlgorithm algorithm, Hashed hashed = {});

    ProgressiveDigest(const ProgressiveDigest&) = delete;
    ProgressiveDigest& operator=(const ProgressiveDigest&) = delete;

    // [offset, offset + bytes.size()) was just written to the file (the write
    // returned).
    void written(std::uint64_t offset, std::string_view bytes);
    // [offset, offset + length) was already in the file when the download
    // began: as written(), with the bytes read from the file.
    void already_written(std::uint64_t offset, std::uint64_t length);

    // After every writer returned: hashes what is not hashed yet of the file's
    // first `size` bytes (a shorter file: all of it), reading the file, and
    // gives the digest; nullopt for DigestAlgorithm::none. Once. Logs one debug
    // line with the bytes it read. Errors: the read error with the path (kind disk).
    Result<std::optional<sys::Digest>> finish(std::uint64_t size);

    // Bytes finish() read from the file; 0 before finish().
    std::uint64_t tail_bytes() const;

private:
    ProgressiveDigest(UniqueFd fd, std::filesystem::path path, sys::DigestAlgorithm algorithm, Hashed hashed);

    // Records [offset, end) and, when the prefix can grow and nobody hashes,
    // hashes until it cannot. `direct` holds the bytes when the caller has them.
    void record(std::uint64_t offset, std::uint64_t end, std::string_view direct);
    // Takes the next piece of at most one read buffer that extends the prefix
    // out of pending_ and advances claimed_ past it. Lock held.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> take_extendable();
    bool overlaps_pending(std::uint64_t offset, std::uint64_t end) const;
    void add_pending(std::uint64_t offset, std::uint64_t end);
    void mark_unreliable();
    // hashed_ grows to `prefix`; lock held.
    void advance(std::uint64_t prefix);
    // Feeds stream_ with the file's bytes [from, to), stopping early at the end
    // of the file; gives the count read. Only the hasher (or finish()) calls it.
    Result<std::uint64_t> hash_file(std::uint64_t from, std::uint64_t to);

    const UniqueFd fd_;
    const std::filesystem::path path_;
    const sys::DigestAlgorithm algorithm_;
    const Hashed hashed_callback_;

    mutable std::mutex mutex_;
    std::uint64_t claimed_ = 0;                       // [0, claimed_) is hashed or taken by the hasher
    std::uint64_t hashed_ = 0;                        // [0, hashed_) is in stream_
    std::map<std::uint64_t, std::uint64_t> pending_;  // written ahead of claimed_: start -> end, disjoint
    bool hashing_ = false;                            // a caller is feeding stream_ with the lock released
    bool unreliable_ = false;                         // finish() starts again from byte 0
    std::uint64_t tail_bytes_ = 0;

    // Fed by one thread at a time: the hasher, then finish().
    sys::DigestStream stream_;
    std::unique_ptr<char[]> buffer_;  // the read buffer, allocated at the first read
};

}  // namespace larkwell::download
