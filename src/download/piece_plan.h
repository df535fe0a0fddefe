// How one download is cut: how many connections fetch it, and the pieces they
// take one after the other in file order.
//
// plan_pieces(T) for a file of T bytes (T = 0: the server gave no size):
// - connections: 1 up to 50 MiB; above that one per started 30 MiB, at most 4.
// - pieces: the bytes 0 to T - 1 in file order, PIECE_SIZE bytes each, the last
//   one shorter. T = 0 gives one open-ended piece whose last byte is
//   18446744073709551615 (the unsigned 64-bit arithmetic of T - 1).
// A connection asks for one piece per range request and takes the next one
// when it is done, on the same kept-alive connection (see piece_queue.h).
//
// Why 8 MiB: each piece costs one request and so one round trip in which its
// connection receives nothing; at 2 to 32 MiB/s per connection an 8 MiB piece
// takes 0.25 to 4 s, so a 50 ms round trip costs at most a fifth of that and
// usually a few per cent. Smaller pieces would cost more round trips; larger
// ones would let the digest (which runs in file order) fall further behind the
// written bytes: with four connections working on neighbouring pieces, what is
// written ahead of the hashed prefix stays within about two pieces, which
// hashes in a few tens of milliseconds once the last byte is in. A kill loses
// nothing of a piece either way: the resume record counts bytes, not pieces.
//
// range_header_value() is the Range header a request sends from `offset` to
// `last`: a last byte of 0, or the wrapped last byte of an unknown size, asks
// for the open-ended "bytes={offset}-".
// Thread: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace larkwell::download {

inline constexpr std::uint64_t SINGLE_CONNECTION_LIMIT = 52428800;  // 50 MiB
inline constexpr std::uint64_t BYTES_PER_CONNECTION = 31457280;     // 30 MiB
inline constexpr std::uint64_t MAX_CONNECTIONS = 4;
inline constexpr std::uint64_t PIECE_SIZE = 8 * 1024 * 1024;
// How far the connections may run ahead of the digest (see piece_queue.h):
// eight pieces, so that with four connections at work the next pieces are
// always free to take while the digest keeps up, and what is left to hash
// after the last byte is at most this, about a tenth of a second of hashing
// (on a host with long round trips it grows: FAR_READ_AHEAD, piece_queue.h).
inline constexpr std::uint64_t READ_AHEAD = 8 * PIECE_SIZE;

struct PiecePlan {
    std::uint64_t total = 0;
    std::uint64_t connections = 1;
    std::uint64_t piece_size = PIECE_SIZE;
    // (first byte, last byte), both inclusive, in file order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
};

PiecePlan plan_pieces(std::uint64_t total);

std::string range_header_value(std::uint64_t offset, std::uint64_t last);

}  // namespace larkwell::download
