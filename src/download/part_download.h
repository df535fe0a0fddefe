// One part of a segmented download: a byte range fetched with resumption.
//
// download_part() asks for "bytes={offset}-{last}" (open-ended when `last` is
// 0) with the extra headers added after the Range header, writes every body
// chunk at its absolute offset in the shared output file and sends each
// written length on the chunk channel (waiting while it is full); body pieces
// are gathered into chunks of up to WRITE_CHUNK bytes. It makes at
// most 3 attempts; a broken stream resumes at the current offset.
//
// A part only writes bytes it asked for. check_part_response() decides
// whether an answer is one: a status outside 200-299, a full-body answer (any
// 2xx but 206) to a request from a non-zero offset, or a 206 whose
// Content-Range does not start at the requested offset is refused: nothing is
// written and the attempt counts. A full-body answer from offset 0 is taken
// whole: it is the file itself from byte 0, so bytes past the part's range
// equal what the other parts write there (and complete the file when a server
// ignores ranges). A 206 body is cut at the part's last byte.
//
// Errors: an exhausted part is not an error (the unfetched rest stays
// unwritten; the caller's digest decides). A write error on the output file
// or a failed chunk send (receiver gone) ends the part at once with that error.
// Thread: runs on its own task; the client is shared with the other parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "download/output_file.h"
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

Result<> download_part(const net::HttpClient& client, const std::string& url, const net::Headers& extra_headers,
                       std::uint64_t first, std::uint64_t last, std::shared_ptr<OutputFile> file,
                       Sender<std::uint64_t> chunks);

}  // namespace larkwell::download
