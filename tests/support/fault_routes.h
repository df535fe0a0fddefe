// Files served with a fault plan: for every request the plan decides how the
// answer misbehaves (dropped, broken mid-body, shifted Content-Range, wrong
// length, ranges ignored, another status), so a test can make a download
// server fail in one precise way, once, per part or at random.
//
//   auto plan = faults::once_per_part(plan_pieces(size).pieces, [&](const Request&, std::size_t length) {
//       return FileOptions::with(Delivery::broken_after(random_below(length)));
//   });
//   serve_with_faults(server, "/app.zip", bytes, plan);
//
// Offsets and choices come from the caller (seeded randomness), so a failing
// run can be replayed.
//
// Thread: plans run on the server's connection threads, several at once; the
// plans made here guard their own state. serve_with_faults may be called while
// the server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace larkwell::testing {

// What one request gets.
struct Fault {
    FileOptions options;          // the file served with these options
    std::optional<Reply> answer;  // or this answer instead of the file

    static Fault none() { return {}; }
    static Fault with(FileOptions options) { return {std::move(options), std::nullopt}; }
    static Fault reply(Reply answer) { return {{}, std::move(answer)}; }
};

// `nth` counts the requests for the path from 0.
using FaultPlan = std::function<Fault(const Request& request, std::size_t nth)>;

// Serves `content` at `path` like serve_bytes(), asking `plan` for each request.
void serve_with_faults(HttpServer& server, std::string path, std::shared_ptr<const std::string> content,
                       FaultPlan plan);

// A reply that is no reply: the connection closes before the status line.
Reply hang_up();

// Whether `request` is the downloader's size probe: its first byte alone,
// "Range: bytes=0-0" (no piece asks that way: a piece ending at byte 0 asks
// "bytes=0-"), or, after an empty file's 416, the same GET without a Range.
bool is_probe(const Request& request);

// The first byte of a piece request's "bytes=A-..." Range header, or nullopt
// (a size probe, or no Range header at all).
std::optional<std::uint64_t> range_start(const Request& request);

// How many body bytes a file_reply() to `request` would carry for a file of
// `size` bytes (honouring the Range header; 1 for a probe of a file).
std::size_t reply_body_length(const Request& request, std::uint64_t size);

namespace faults {

// Applies `fault` to the first request that starts at the first byte of each
// part in `parts` ((first, last) byte pairs: the downloader's pieces);
// every other request is served normally. `fault` gets the request and the
// length of the body it would carry.
using PartFault = std::function<Fault(const Request& request, std::size_t body_length)>;
FaultPlan once_per_part(std::vector<std::pair<std::uint64_t, std::uint64_t>> parts, std::uint64_t size,
                        PartFault fault);

// Every size probe (is_probe) gets `answer`,
// `times` times; then the file is served normally.
FaultPlan on_probe(Reply answer, std::size_t times = static_cast<std::size_t>(-1));

// Every request gets the same options.
FaultPlan always(FileOptions options);

}  // namespace faults

}  // namespace larkwell::testing
