// The downloader: one file over HTTP(S) into a directory, fetched as pieces in
// file order over up to four connections that share the work.
//
// download_file(key, url, directory, client, extra_headers, progress, options)
//   writes directory / get_file_name(url) and returns that path once the file
//   is complete: every byte of options.expected_size (the feed's size) or,
//   when the caller gives none, of the length the server announced. With
//   options.digest it also returns the file's digest of that algorithm,
//   computed from the bytes as they were written (only what was not yet
//   hashed when the last byte arrived is read again); the caller judges it.
//   The bytes go to a temporary file beside it ("<name>.download"), renamed
//   over the destination only when complete.
//   Probes the size (probe_file below: the file's first byte, 3 attempts on
//   transport failures, each failure logged with its reason; it also keeps
//   the answer's validator, net/validator.h; its connection goes back to the
//   pool and carries the first piece), then runs the plan's connections
//   (piece_plan.h) on tasks of their own: each takes the next piece in file
//   order with one range request (If-Range: the validator) on a connection
//   of the client's pool, and idle ones share the work of slow or stalled
//   ones (piece_queue.h, piece_download.h); with a digest to compute they stay
//   within READ_AHEAD of it (piece_plan.h, piece_queue.h). When the server
//   gives no length (a total of "*", a chunked answer to a range it ignores)
//   the feed's size plans the pieces; one open-ended piece, "bytes=0-", when
//   neither gives one. A piece that runs
//   out of attempts fails the file: the other connections are stopped and
//   joined before it returns. A file that changed on the server while it was
//   fetched (a range under If-Range answered with the whole file, or another
//   validator) is started again from byte 0 with the new validator, its kept
//   bytes and record removed ("<url> changed on the server: <reason>" at
//   info), at most CHANGED_PASSES times in all; bytes of two versions never
//   meet in one file. The last pass of a file with a digest goes without
//   If-Range ("<url> changed on the server N times; fetching it without
//   If-Range, its digest decides", info): edges whose copies of one file have
//   different ETags would otherwise fail it, and the digest still refuses a
//   mixed file. Completed runs of bytes are written back to the disk once a few
//   seconds old while the download goes on (write_back.h). `progress` is
//   reset to 0, then counts every byte of the file in hand (bytes kept from
//   an earlier attempt first).
//
//   Resuming: when the size is known, a state record beside the temporary
//   ("<name>.download.resume", see resume_record.h) lists the byte ranges in
//   the file while the download runs. A later call for the same URL (less its
//   query when the server gives a validator: a URL signed anew resumes), size,
//   digest text and validator fetches only the gaps (logged "resume <url> from
//   offsets a, b, ...", the first byte of each gap), under If-Range; anything
//   that does not match starts afresh. A download that fails for a network reason, a server's answer or
//   a stop keeps the temporary and its record for that later call; a write
//   error (or a resumed download the server then refused) removes both. A
//   complete file keeps its record, marked complete, until the caller
//   removes both with remove_download() (the file failed its digest) or the
//   folder (the run is through with it): a run killed before it used the file
//   takes it again without fetching it.
//
//   Round trips: every request costs one round trip in which nothing
//   arrives (HTTP/1.1 carries one request at a time, and none is sent before
//   the previous answer ended). Of the ways out, asking through to the next
//   piece another connection holds saves nothing when pieces go in file order
//   (the next piece is nearly always another's, and every cut closes a
//   connection), and growing the request alone cannot hide it: the digest's
//   read-ahead caps four connections at 16 MiB a request each, so at 100 ms
//   and 32 MiB/s a round trip still cost a sixth of each request. So the
//   next request leaves early: the download runs PRE_SEND_SPARES connection
//   more than its plan, and on a host whose answers take GROW_LATENCY or more
//   (measured from the request being sent to its headers, net::Response::
//   answer_time, so a new connection's handshakes do not count) a waiting
//   connection sends the next free piece's request once a running one is
//   within a round trip of its end (piece_queue.h, Slots). Its first bytes
//   come as the other's last ones do; the parallel streams stay the plan's,
//   and the connections in use the plan's plus one, kept in the pool (a
//   second connection per slot would double the handshakes for the same
//   gain). Requests also grow: over the free pieces after them to rate x
//   round trip x GROW_FACTOR, up to the read-ahead / connections and never
//   past the digest's read-ahead, so that a far host is asked for fewer,
//   larger ranges; on such a host the read-ahead itself grows to what those
//   requests need, up to FAR_READ_AHEAD (piece_queue.h): one spare cannot
//   hide the round trips of four connections whose requests last about a
//   round trip each. The read-ahead bound, work sharing (a grown or early request is
//   one span like any other) and resume are untouched, and loopback or LAN
//   hosts keep 8 MiB pieces on the plan's connections. A connection cut
//   while it reads (a split) reads a rest of up to READ_OUT_MAX out and stays
//   in the pool (piece_download.h).
//
//   HTTP/2: one stream per connection, the connections kept in the pool as
//   over HTTP/1.1, rather than every range as a stream of one connection.
//   The pieces run in parallel because one connection cannot fill the link
//   (a limit per connection at an edge, one TCP window on a long path):
//   streams of one connection share its window, its limit and every loss,
//   which is what the parallel ranges are there to get round. What streams
//   would save, the handshakes, is already small: measured on loopback (1 GiB
//   with three components, 32 MiB/s per connection, 100 ms), HTTP/2 opened
//   11 connections per installation against 12-14 over HTTP/1.1 (a cut
//   there closes its connection; over HTTP/2 it ends a stream only), and it
//   was within a few per cent of HTTP/1.1 over TLS from 0 to 100 ms and
//   faster at 200 ms (docs/benchmarks.md). Each
//   connection's task keeps its own transfer (libcurl's easy interface): a
//   stream shared between tasks would need one event loop for the download.
//
//   Errors (message, kind):
//   - "download error": no file name in the URL (refused_input);
//   - "download error: <reason>": the probe failed three times (the last
//     failure's text and kind), got a status outside 200-299 ("status 404")
//     or a length no file has ("Content-Length -5", "Content-Range bytes
//     0-0/-5", server_status), or the server announced
//     another length than the expected size ("<url> announces N bytes, the
//     feed gives M", server_status);
//   - "download error: bytes A-B: stopped at byte N after 3 attempts: ..."
//     naming the piece, the byte it stopped at and the last attempt's error
//     (network or server_status), or the received length against the
//     expected one (server_status);
//   - the file error with its path (disk);
//   - "cancelled" after a stop request on options.stop (cancelled).
//   Nothing of the call runs after it returned.
//
// Thread: download_file() blocks its caller's thread; each connection runs on
// a task of its own, the resume journal and the write-back on one each. The
// client is shared by them. Ownership: download_file() owns the output file,
// the digest, the piece queue, the journal and the write-back, and joins every
// task that borrows them before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "download/byte_counter.h"
#include "download/file_name.h"
#include "download/piece_plan.h"
#include "net/http_client.h"
#include "system/digest_value.h"

namespace larkwell::download {

inline constexpr std::uint32_t PROBE_ATTEMPTS = 3;
// The most of a 206 the size probe reads to keep its connection.
inline constexpr std::size_t PROBE_BODY_LIMIT = 64 * 1024;
// How often a file that changes on the server while it is fetched is started
// again from byte 0 before the download fails.
inline constexpr std::uint32_t CHANGED_PASSES = 3;
inline constexpr std::string_view TEMPORARY_SUFFIX = ".download";

struct DownloadOptions {
    std::optional<std::uint64_t> expected_size;  // the feed's size of the file
    std::stop_token stop;
    sys::ExpectedDigest digest;  // the feed's: names the record, and the algorithm to compute
};

struct Downloaded {
    std::string path;
    std::optional<sys::Digest> digest;  // of options.digest's algorithm; nullopt without one
};

Result<Downloaded> download_file(std::string_view key, const std::string& url, const std::filesystem::path& directory,
                                 const net::HttpClient& client, const net::Headers& extra_headers,
                                 ByteCounter& progress, const DownloadOptions& options = {});

// Removes a downloaded file with its temporary and its record.
void remove_download(const std::filesystem::path& file);

// What the size probe learnt: the file's length (nullopt when the answer
// gives none) and its validator (net/validator.h; empty when it has none).
struct ProbeAnswer {
    std::optional<std::uint64_t> length;
    std::string validator;
};
// The size probe: a GET with `extra_headers` and "Range: bytes=0-0" (no piece
// asks that way: a piece ending at byte 0 asks "bytes=0-"). The answers:
//  - 206: the length is N of "Content-Range: bytes A-B/N" (digits only,
//    visible text, A <= B); "*", no Content-Range or another form give none.
//    A negative N, one past the signed 64-bit range or one not above B (the
//    answer's own last byte) is refused. The body (one byte) is read to its
//    end and dropped, never written, so that the connection goes back to the
//    client's pool for the first piece; a body past PROBE_BODY_LIMIT is left
//    there (its connection closes), and one that breaks leaves the answer
//    standing: the headers are what counts.
//  - 200 (a server that ignores the range): the length is the Content-Length
//    (parsed as a signed 64-bit decimal, "+" allowed; absent or not a number:
//    none; negative: refused). The body is the whole file and is not read, so
//    over HTTP/1.1 its connection closes.
//  - 416 (no byte 0: an empty file): asked once more without a range, the
//    answer then read as a 200's. Not a failed attempt.
//  - other 2xx: as a 200; a status outside 200-299 fails at once ("status N").
// A request without an answer is tried again, PROBE_ATTEMPTS in all ("get
// total size error <url>, retries: N" at debug, "size probe N/3 of <url>
// failed: <reason>" at info). Fails with "download error: ..." (see
// download_file's errors), or "cancelled" after a stop.
Result<ProbeAnswer> probe_file(const net::HttpClient& client, const std::string& url, const net::Headers& extra_headers,
                               std::stop_token stop = {});
// Its length alone.
Result<std::optional<std::uint64_t>> probe_total_size(const net::HttpClient& client, const std::string& url,
                                                      const net::Headers& extra_headers, std::stop_token stop = {});

}  // namespace larkwell::download
