#include "download/part_download.h"

#include <charconv>
#include <chrono>
#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "download/part_plan.h"

namespace larkwell::download {

namespace {

// The first byte of a "bytes A-B/C" Content-Range value, or nullopt.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    auto skip_spaces = [&] {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    };
    skip_spaces();
    if (!istarts_with(value, "bytes")) return std::nullopt;
    value.remove_prefix(5);
    skip_spaces();
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
    return start;
}

// The complete length C of a "bytes A-B/C" Content-Range value ("*" or
// missing: nullopt).
std::optional<std::uint64_t> content_range_length(std::string_view value) {
    const auto slash = value.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view digits = value.substr(slash + 1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return length;
}

}  // namespace

Result<> check_announced_length(const net::Response& response, std::uint64_t offset, std::uint64_t size) {
    std::optional<std::uint64_t> announced;
    if (response.status == 206) {
        if (const auto range = response.header("Content-Range")) announced = content_range_length(*range);
    } else if (offset == 0) {
        if (const auto length = response.header("Content-Length")) {
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
            if (ec == std::errc() && end == length->data() + length->size()) announced = value;
        }
    }
    if (announced && *announced != size)
        return fail(fmt::format("the answer announces {} bytes, the file has {}", *announced, size));
    return {};
}

Result<BodyLimit> check_part_response(const net::Response& response, std::uint64_t offset, std::uint64_t last) {
    if (response.status < 200 || response.status > 299) return fail(fmt::format("status {}", response.status));
    // Bodies are written as they arrive: an encoded one is not the file.
    if (const auto encoding = response.header("Content-Encoding"); encoding && !iequals(*encoding, "identity"))
        return fail(fmt::format("status {} with Content-Encoding {}, which is not undone", response.status,
                                log::quoted(*encoding)));
    if (response.status == 206) {
        const auto range = response.header("Content-Range");
        const auto start = range ? content_range_start(*range) : std::nullopt;
        if (!start || *start != offset)
            return fail(fmt::format("status 206 with Content-Range {} for a range from byte {}",
                                    range ? log::quoted(*range) : std::string("missing"), offset));
        return last == 0 ? BodyLimit::none : BodyLimit::part_end;
    }
    if (offset != 0) return fail(fmt::format("status {} ignores the range from byte {}", response.status, offset));
    return BodyLimit::none;
}

Result<> download_part(const PartJob& job) {
    const std::string& url = *job.url;
    const std::uint64_t first = job.first, last = job.last;
    log::debug(log::DOWNLOAD, "start download {} part: {} {}", url, first, last);
    std::uint64_t offset = first;
    std::uint32_t attempts = 0;
    Error last_error(ErrorKind::network, "no attempt made");
    // The whole range is in the file (a stream that broke after its last
    // byte, or a full body from offset 0): asking again could only be refused.
    const auto range_done = [&] { return offset > last; };
    bool complete = false;
    bool took_whole_body = false;  // the last accepted answer was the whole file from byte 0
    while (attempts < PART_ATTEMPTS) {
        if (job.stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
        if (range_done()) {
            complete = true;
            break;
        }
        const net::Headers& extra_headers = *job.extra_headers;

        net::Headers headers;
        headers.reserve(extra_headers.size() + 1);
        headers.emplace_back("Range", range_header_value(offset, last));
        headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());

        std::optional<Error> refused;  // the answer is not the bytes asked for
        std::optional<Error> fatal;    // file error: the part ends
        bool range_complete = false;   // stopped reading after the last byte
        BodyLimit limit = BodyLimit::none;

        // Body pieces (at most 16 KiB each from libcurl) are gathered into
        // chunks of up to WRITE_CHUNK bytes: one lock, one write and one
        // count per chunk instead of per piece. A chunk is written
        // early once FLUSH_INTERVAL has passed, so slow transfers still report
        // progress steadily, and always before the stream's outcome is judged.
        std::string pending;
        auto last_flush = std::chrono::steady_clock::now();
        const auto flush = [&]() -> Result<> {
            if (pending.empty()) return {};
            if (auto written = job.file->write_at(offset, pending); !written) {
                fatal = written.error();
                return written;
            }
            const std::uint64_t length = pending.size();
            job.progress->add(length);
            if (job.journal) job.journal->report_offset(job.index, offset + length);
            // Last: feeding the digest may read bytes other parts wrote ahead.
            if (job.digest) job.digest->written(offset, pending);
            offset += length;
            pending.clear();
            last_flush = std::chrono::steady_clock::now();
            return {};
        };

        const auto on_head = [&](const net::Response& response) {
            auto verdict = check_part_response(response, offset, last);
            if (!verdict) {
                refused = verdict.error();
                if (response.status >= 200 && response.status <= 299 && response.status != 206)
                    job.shared->ranges_ignored = true;
                return false;
            }
            if (const std::uint64_t size = job.size_cap ? job.size_cap : job.total; size > 0) {
                if (auto announced = check_announced_length(response, offset, size); !announced) {
                    refused = announced.error();
                    return false;
                }
            }
            limit = *verdict;
            if (response.status != 206 && offset == 0) {
                took_whole_body = true;
                job.shared->whole_body_taken = true;
            }
            pending.reserve(WRITE_CHUNK);
            return true;
        };
        const auto on_chunk = [&](std::string_view piece) -> Result<> {
            if (piece.empty()) return {};
            const std::uint64_t position = offset + pending.size();  // <= last while reading
            // The comparison avoids last - position + 1 overflowing.
            if (limit == BodyLimit::part_end && piece.size() - 1 > last - position)
                piece = piece.substr(0, static_cast<std::size_t>(last - position) + 1);
            // However the answer is framed, the file never grows past its size.
            if (job.size_cap && piece.size() > job.size_cap - std::min(job.size_cap, position)) {
                refused = Error(fmt::format("the body runs past the file's {} bytes", job.size_cap));
                if (auto flushed = flush(); !flushed) return flushed;
                return fail(refused->message);
            }
            pending.append(piece);
            const bool done = limit == BodyLimit::part_end && position + piece.size() > last;
            if (done || pending.size() >= WRITE_CHUNK ||
                std::chrono::steady_clock::now() - last_flush >= FLUSH_INTERVAL) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
            if (done) {
                range_complete = true;
                return fail("range complete");
            }
            return {};
        };

        const net::StreamOutcome outcome = job.client->stream_get(url, headers, on_head, on_chunk, job.stop);
        if (!fatal && !refused) (void)flush();  // what arrived before the stream ended or broke
        if (fatal) return std::unexpected(*fatal);
        if (range_complete) {
            complete = true;
            break;
        }
        if (job.stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
        if (refused) {
            ++attempts;
            last_error = Error(ErrorKind::server_status, refused->message);
            log::info(log::DOWNLOAD, "part retries {}, offset {}, download error: {}", attempts, offset,
                      refused->message);
            continue;
        }
        if (!outcome.response) {  // no answer at all (refused redirect, TLS, proxy, connection)
            ++attempts;
            last_error = outcome.error ? *outcome.error : Error(ErrorKind::network, "no response");
            log::info(log::DOWNLOAD, "part retries {}, offset {}, download error: {}", attempts, offset,
                      last_error.message);
            continue;
        }
        if (outcome.error) {
            ++attempts;
            last_error = *outcome.error;
            log::info(log::DOWNLOAD, "part retries {}, offset {}, download error: {}", attempts, offset,
                      outcome.error->message);
            continue;
        }
        // The body ended normally. For a file of known size that is only the
        // end of the part when its last byte arrived.
        if (job.total == 0 || range_done()) {
            complete = true;
            break;
        }
        ++attempts;
        last_error = Error(ErrorKind::server_status,
                           fmt::format("the body ended at byte {}, before the range's last byte {}", offset, last));
        log::info(log::DOWNLOAD, "part retries {}, offset {}, download error: {}", attempts, offset,
                  last_error.message);
    }
    if (!complete)
        return fail(last_error.with_message(
            fmt::format("stopped at byte {} after {} attempts: {}", offset, PART_ATTEMPTS, last_error.message)));
    if (took_whole_body && job.total > 0 && offset >= job.total) job.shared->whole_file_written = true;
    log::debug(log::DOWNLOAD, "end download {} part: {}-{}", url, first, last);
    return {};
}

}  // namespace larkwell::download
