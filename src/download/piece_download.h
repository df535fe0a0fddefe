// The connections of one download: each takes spans from the piece queue and
// fetches each with one range request per attempt.
//
// run_connection() loops: take the next span (piece_queue.h), fetch it, until
// the queue has nothing left for it. Fetching a span is a small state machine:
//
//   ask ──▶ receive ──▶ judge ──┬─ span complete ─────────▶ done
//    ▲                          ├─ cut off / taken over ──▶ done (the rest is another's)
//    │                          ├─ body ended (open span) ─▶ done (the file ends there)
//    └─ wait ◀─ attempt failed ◀┤  (broken, refused, short; counted on the span,
//                               │   logged "part retries {}, offset {}, download error: {}")
//                               ├─ out of attempts ───────▶ the download fails
//                               ├─ file changed ──────────▶ the download starts again
//                               ├─ write error ───────────▶ the download fails (kind disk)
//                               └─ stop ──────────────────▶ cancelled
//
// ask: GET with "Range: bytes={offset}-{last}" (open-ended when `last` is 0 or
// unknown), "If-Range: {validator}" when the file has one (the probe's strong
// ETag, else its Last-Modified), then the extra headers. receive:
// check_part_response() and check_announced_length() decide whether the
// answer is the bytes asked for; a refused answer writes nothing. A 2xx
// answer whose validator differs from the file's (a whole body to an If-Range
// request: the file changed on the server) ends the download's pass, which
// starts again from byte 0 (downloader.h). Body pieces are gathered into
// chunks of up to WRITE_CHUNK bytes (or what arrived within FLUSH_INTERVAL);
// each chunk is reserved in the queue (cut at the span's end, which a cut may
// move back), written at its offset, added to the byte counter and the queue
// (which the resume journal reads) and then fed to the digest, which may read
// back bytes other connections wrote ahead. Every WRITE_OUT_STEP bytes, and at
// the end of an attempt, the written run goes to the write-back. A span cut
// back while its request runs stops writing at the cut; the rest of the body
// is read out and dropped when at most READ_OUT_MAX bytes (the connection
// stays in the pool for the next piece), else left unread (the connection
// closes).
//
// wait: before the next attempt, BACK_OFF_FIRST (1 s), then twice that for
// each further attempt, plus up to a quarter at random; at least what a 429
// or 503 asked for in Retry-After (at most a minute). Logged at info "bytes
// {first}-{last} of {url}: waiting {s} s before attempt {n}/3 ({reason}[,
// Retry-After {s} s])". The other connections go on meanwhile; nobody splits
// or takes over a span whose owner waits.
//
// A server that ignores ranges: a full-body answer (any 2xx but 206) to a
// request from byte 0 is the file itself: that connection takes the whole body
// and the others end. A full-body answer to a request from a later byte is
// refused; while the span at byte 0 has no byte yet, that connection hands its
// span back and retires instead of spending the span's attempts.
//
// A span out of PIECE_ATTEMPTS attempts fails the download with "bytes
// {first}-{last}: stopped at byte {offset} after 3 attempts: {last error}"
// (kind network, or server_status for a refused answer).
// Thread: each connection runs on a task of its own; everything in
// ConnectionShared is shared by them and outlives them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "download/byte_counter.h"
#include "download/output_file.h"
#include "download/piece_queue.h"
#include "download/progressive_digest.h"
#include "download/write_back.h"
#include "net/http_client.h"

namespace larkwell::download {

inline constexpr std::size_t WRITE_CHUNK = 256 * 1024;
inline constexpr std::chrono::milliseconds FLUSH_INTERVAL{50};
inline constexpr std::uint64_t WRITE_OUT_STEP = 8 * 1024 * 1024;
// The most bytes past a cut that a connection reads and drops to stay open.
inline constexpr std::uint64_t READ_OUT_MAX = 2 * 1024 * 1024;
// The wait before a span's second attempt; it doubles for each further one.
inline constexpr std::chrono::milliseconds BACK_OFF_FIRST{1000};

// Whether `response` answers a request for the bytes from `offset` with those
// bytes: a status outside 200-299, a Content-Encoding other than identity, a
// full-body answer (any 2xx but 206) to a request from a non-zero offset, or a
// 206 whose Content-Range does not start at `offset` is refused; the error
// text names the reason ("status 404", ...).
Result<> check_part_response(const net::Response& response, std::uint64_t offset);

// Whether an answer that states the file's complete length (Content-Range
// "/C" of a 206, Content-Length of a full body from offset 0) states `size`.
// An answer that states none passes.
Result<> check_announced_length(const net::Response& response, std::uint64_t offset, std::uint64_t size);

// What the connections of one download share; the download owns all of it.
struct ConnectionShared {
    const net::HttpClient& client;
    const std::string& url;
    const net::Headers& extra_headers;
    std::uint64_t total = 0;     // the file's size; 0: unknown
    std::uint64_t size_cap = 0;  // the feed's size: no byte is written past it; 0: none
    std::string validator;       // sent as If-Range with every range; empty: none
    OutputFile& file;
    ByteCounter& progress;
    ProgressiveDigest& digest;
    WriteBack& write_back;
    PieceQueue& queue;
    std::stop_token stop;  // the download's
};

// Fetches spans until the queue has none left for `connection`. A failure is
// handed to the queue (PieceQueue::fail), which ends the other connections.
void run_connection(const ConnectionShared& shared, std::size_t connection);

}  // namespace larkwell::download
