// One part of a segmented download: a byte range fetched with resumption.
//
// download_part() asks for "bytes={offset}-{last}" (open-ended when `last` is
// 0) with the extra headers added after the Range header, writes every body
// chunk at its absolute offset in the shared output file, then adds its
// length to the download's byte counter, tells the resume journal the offset
// reached and feeds it to the file's digest (nothing counts a byte before it
// is in the file; the digest, which may read back bytes other parts wrote
// ahead, comes last); body pieces are gathered
// into chunks of up to WRITE_CHUNK bytes. It makes at most 3 attempts; a
// broken stream, or a body that ends before the part's last byte, resumes at
// the current offset.
//
// A part only writes bytes it asked for. check_part_response() decides
// whether an answer is one: a status outside 200-299, a full-body answer (any
// 2xx but 206) to a request from a non-zero offset, or a 206 whose
// Content-Range does not start at the requested offset is refused: nothing is
// written and the attempt counts. A full-body answer from offset 0 is taken
// whole: it is the file itself from byte 0, so bytes past the part's range
// equal what the other parts write there (and complete the file when a server
// ignores ranges). A 206 body is cut at the part's last byte. An answer with
// a Content-Encoding (other than identity) is refused: its bytes are not the
// file's. An answer announcing another complete length than the file's size
// is refused too, and with a size cap (the feed's size) no body, however
// framed, writes past the cap: such an attempt is refused at that byte.
//
// Success means the whole range is in the file (for an open-ended part of a
// file of unknown size: the body ended normally). Errors: a part that runs
// out of attempts fails with the last attempt's error and the byte it stopped
// at (kind network, or server_status for a refused answer); a write error on
// the output file ends the part at once (kind disk); a stop request ends it
// with "cancelled" (kind cancelled).
// Thread: runs on its own task; the client, the file and the counter are
// shared with the other parts and outlive the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <atomic>
#include <stop_token>

#include "core/error.h"
#include "download/byte_counter.h"
#include "download/output_file.h"
#include "download/progressive_digest.h"
#include "download/resume_record.h"
#include "net/http_client.h"

namespace larkwell::download {

inline constexpr std::uint32_t PART_ATTEMPTS = 3;
// A part writes (and reports) the body in chunks of up to this many bytes,
// or what arrived within FLUSH_INTERVAL when the transfer is slow.
inline constexpr std::size_t WRITE_CHUNK = 256 * 1024;
inline constexpr std::chrono::milliseconds FLUSH_INTERVAL{50};

// How an accepted answer's body is written.
enum class BodyLimit {
    part_end,  // cut at the part's last byte
    none,      // taken whole (full-body answer from offset 0, or an open range)
};

// Whether `response` answers a request for bytes `offset`..`last` with those bytes.
// The error text names the reason ("status 404", ...).
Result<BodyLimit> check_part_response(const net::Response& response, std::uint64_t offset, std::uint64_t last);

// Whether an answer that states the file's complete length (Content-Range
// "/C" of a 206, Content-Length of a full body from offset 0) states `size`.
// An answer that states none passes.
Result<> check_announced_length(const net::Response& response, std::uint64_t offset, std::uint64_t size);

// What the parts of one file know of each other. A server that ignores ranges
// answers the part at offset 0 with the whole file: from then on that part
// covers every range, and the others' refused answers do not fail the file.
// A part refused such an answer (ranges_ignored) may come before the part at
// offset 0 got its own: it must not stop that part either.
struct PartShared {
    std::atomic<bool> whole_body_taken{false};    // a part at offset 0 takes the whole body
    std::atomic<bool> whole_file_written{false};  // ... and wrote every byte of the file
    std::atomic<bool> ranges_ignored{false};      // a range was answered with the whole file
};

// What one part fetches, and where its bytes go. The pointers are borrowed:
// the download that runs the part outlives it.
struct PartJob {
    const net::HttpClient* client = nullptr;
    const std::string* url = nullptr;
    const net::Headers* extra_headers = nullptr;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;     // the file's size; 0: unknown, the body's normal end completes the part
    std::uint64_t size_cap = 0;  // the feed's size of the file: no byte is written past it; 0: none
    OutputFile* file = nullptr;
    ByteCounter* progress = nullptr;
    PartShared* shared = nullptr;
    std::stop_token stop;
    ProgressiveDigest* digest = nullptr;  // fed every written chunk; none: no digest
    ResumeJournal* journal = nullptr;     // told the offset reached; none: not resumable
    std::size_t index = 0;                // the part's place in the plan (for the journal)
};

Result<> download_part(const PartJob& job);

}  // namespace larkwell::download
