#include "download/piece_download.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/text.h"
#include "download/piece_plan.h"

namespace larkwell::download {

namespace {

constexpr std::uint64_t OPEN_END = std::numeric_limits<std::uint64_t>::max();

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
    const auto length = parse_integer<std::uint64_t>(trim_end(value.substr(slash + 1)));
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// How one attempt (one range request) on a span ended.
enum class AttemptEnd {
    span_complete,  // every byte up to the span's end is in the file (also after a cut)
    cut_off,        // the queue ended the request: the rest is another connection's, or the download ends
    body_ended,     // an open-ended span's body ended normally: the file ends there
    failed,         // broken, refused or short: counts as an attempt on the span
    disk_error,     // the file could not be written: the download fails
    stopped,        // the download's stop
};

struct AttemptOutcome {
    AttemptEnd end = AttemptEnd::failed;
    Error error;                  // of failed and disk_error
    bool ranges_ignored = false;  // failed: a range from a later byte was answered with the whole file

    static AttemptOutcome ended(AttemptEnd end) { return {end, Error(), false}; }
    static AttemptOutcome failed(Error error, bool ranges_ignored = false) {
        return {AttemptEnd::failed, std::move(error), ranges_ignored};
    }
};

// One range request on a span: what its answer and body did to the file.
class Attempt {
public:
    Attempt(const ConnectionShared& shared, std::size_t span, std::uint64_t offset)
        : shared_(shared), span_(span), offset_(offset), write_out_from_(offset) {}

    bool on_head(const net::Response& response);
    Result<> on_chunk(std::string_view piece);
    // After the request returned: writes what is still gathered and says how it ended.
    AttemptOutcome judge(const net::StreamOutcome& outcome, bool cut_by_queue);
    std::uint64_t offset() const { return offset_; }

private:
    Result<> flush();
    void hand_to_write_back();

    const ConnectionShared& shared_;
    const std::size_t span_;
    std::uint64_t offset_;  // the next byte to write
    std::uint64_t write_out_from_;
    std::string pending_;  // body bytes gathered from offset_ on
    std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
    std::optional<Error> refused_;     // the answer is not the bytes asked for
    std::optional<Error> disk_error_;  // a write failed
    bool ranges_ignored_ = false;
    bool at_end_ = false;  // reading stopped at the span's end
};

bool Attempt::on_head(const net::Response& response) {
    if (auto verdict = check_part_response(response, offset_); !verdict) {
        refused_ = verdict.error();
        ranges_ignored_ = is_success(response.status) && response.status != 206;
        return false;
    }
    if (const std::uint64_t size = shared_.size_cap ? shared_.size_cap : shared_.total; size > 0) {
        if (auto announced = check_announced_length(response, offset_, size); !announced) {
            refused_ = announced.error();
            return false;
        }
    }
    // Accepted without a 206: the whole file from byte 0 (a server that ignores ranges).
    if (response.status != 206) shared_.queue.take_whole_body(span_);
    pending_.reserve(WRITE_CHUNK);
    return true;
}

Result<> Attempt::on_chunk(std::string_view piece) {
    if (piece.empty()) return {};
    const std::uint64_t end = shared_.queue.end_of(span_);
    const std::uint64_t position = offset_ + pending_.size();
    if (position >= end) {
        at_end_ = true;
        if (auto flushed = flush(); !flushed) return flushed;
        return fail("range complete");
    }
    // A body longer than asked for, or a span cut back while this request runs.
    if (piece.size() > end - position) piece = piece.substr(0, static_cast<std::size_t>(end - position));
    // However the answer is framed, the file never grows past its size.
    if (const std::uint64_t cap = shared_.size_cap; cap && piece.size() > cap - std::min(cap, position)) {
        refused_ = Error(fmt::format("the body runs past the file's {} bytes", cap));
        if (auto flushed = flush(); !flushed) return flushed;
        return fail(refused_->message);
    }
    pending_.append(piece);
    const bool reached = position + piece.size() >= end;
    if (reached || pending_.size() >= WRITE_CHUNK || std::chrono::steady_clock::now() - last_flush_ >= FLUSH_INTERVAL) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    // Cut back while this request runs: stop reading (the connection closes).
    // A span that simply reached its end lets the body end by itself, so that
    // the connection stays open for the next piece.
    if (at_end_) return fail("range complete");
    return {};
}

Result<> Attempt::flush() {
    last_flush_ = std::chrono::steady_clock::now();
    if (pending_.empty()) return {};
    const std::uint64_t allowed = shared_.queue.reserve(span_, offset_, pending_.size());
    if (allowed < pending_.size()) at_end_ = true;  // the span was cut back: the rest is another's
    if (allowed > 0) {
        const std::string_view bytes(pending_.data(), static_cast<std::size_t>(allowed));
        if (auto written = shared_.file.write_at(offset_, bytes); !written) {
            disk_error_ = written.error();
            pending_.clear();
            return written;
        }
        shared_.progress.add(allowed);
        shared_.queue.written(span_, allowed);
        // Last: feeding the digest may read bytes other connections wrote ahead.
        shared_.digest.written(offset_, bytes);
        offset_ += allowed;
        if (offset_ - write_out_from_ >= WRITE_OUT_STEP) hand_to_write_back();
    }
    pending_.clear();
    return {};
}

void Attempt::hand_to_write_back() {
    shared_.write_back.written({.first = write_out_from_, .end = offset_});
    write_out_from_ = offset_;
}

AttemptOutcome Attempt::judge(const net::StreamOutcome& outcome, bool cut_by_queue) {
    if (!refused_ && !disk_error_) (void)flush();  // what arrived before the stream ended or broke
    hand_to_write_back();
    if (disk_error_) return {AttemptEnd::disk_error, *disk_error_, false};
    if (at_end_ || offset_ >= shared_.queue.end_of(span_)) return AttemptOutcome::ended(AttemptEnd::span_complete);
    if (shared_.stop.stop_requested()) return AttemptOutcome::ended(AttemptEnd::stopped);
    if (cut_by_queue) return AttemptOutcome::ended(AttemptEnd::cut_off);
    if (refused_) return AttemptOutcome::failed(Error(ErrorKind::server_status, refused_->message), ranges_ignored_);
    if (!outcome.response)  // no answer at all (refused redirect, TLS, proxy, connection)
        return AttemptOutcome::failed(outcome.error ? *outcome.error : Error(ErrorKind::network, "no response"));
    if (outcome.error) return AttemptOutcome::failed(*outcome.error);
    // The body ended normally: the end of an open span, else too early.
    if (shared_.queue.end_of(span_) == OPEN_END) return AttemptOutcome::ended(AttemptEnd::body_ended);
    return AttemptOutcome::failed(
        Error(ErrorKind::server_status, fmt::format("the body ended at byte {}, before the range's last byte {}",
                                                    offset_, shared_.queue.end_of(span_) - 1)));
}

const char* how_text(PieceTicket::How how) {
    switch (how) {
    case PieceTicket::How::stalled: return "taken over from a stalled connection";
    case PieceTicket::How::split: return "cut off the piece expected to end last";
    case PieceTicket::How::awaited: return "cut off the piece the digest waits for";
    case PieceTicket::How::queued: break;
    }
    return "queued";
}

// Fetches one span through its attempts (the state machine of the header).
void fetch_span(const ConnectionShared& shared, std::size_t connection, const PieceTicket& ticket) {
    PieceQueue& queue = shared.queue;
    const std::string& url = shared.url;
    log::debug(log::DOWNLOAD, "start download {} piece: {} {}", url, ticket.from, ticket.last);
    if (ticket.how != PieceTicket::How::queued)
        log::debug(log::DOWNLOAD, "bytes {}-{} of {}: {}", ticket.from, ticket.last, url, how_text(ticket.how));
    std::uint64_t offset = ticket.from;
    for (;;) {
        // ask
        const std::uint64_t end = queue.end_of(ticket.span);
        net::Headers headers;
        headers.reserve(shared.extra_headers.size() + 1);
        headers.emplace_back("Range", range_header_value(offset, end == OPEN_END ? end : end - 1));
        headers.insert(headers.end(), shared.extra_headers.begin(), shared.extra_headers.end());

        // receive
        std::stop_source cancel;
        std::stop_callback forward(shared.stop, [&cancel] { cancel.request_stop(); });
        Attempt attempt(shared, ticket.span, offset);
        queue.attempt_started(ticket.span, cancel);
        const net::StreamOutcome outcome = shared.client.stream_get(
            url, headers, [&attempt](const net::Response& response) { return attempt.on_head(response); },
            [&attempt](std::string_view piece) { return attempt.on_chunk(piece); }, cancel.get_token());
        queue.attempt_ended(ticket.span);

        // judge
        const bool cut_by_queue = cancel.stop_requested() && !shared.stop.stop_requested();
        const AttemptOutcome result = attempt.judge(outcome, cut_by_queue);
        offset = attempt.offset();
        switch (result.end) {
        case AttemptEnd::span_complete:
        case AttemptEnd::cut_off:
            // (A span emptied by another connection taking the whole body ends without a line.)
            if (queue.finish(ticket.span) && queue.end_of(ticket.span) > ticket.from)
                log::debug(log::DOWNLOAD, "end download {} piece: {}-{}", url, ticket.from,
                           queue.end_of(ticket.span) - 1);
            return;
        case AttemptEnd::body_ended:
            queue.close_open_span(ticket.span);
            log::debug(log::DOWNLOAD, "end download {} piece: {}-{}", url, ticket.from, offset - 1);
            return;
        case AttemptEnd::stopped: return;
        case AttemptEnd::disk_error: queue.fail(result.error); return;
        case AttemptEnd::failed: break;
        }
        // A range answered with the whole file while the connection at byte 0
        // may still get that whole file: leave the span to the queue.
        if (result.ranges_ignored && queue.whole_body_expected(ticket.span) &&
            queue.release_and_retire(ticket.span, connection)) {
            log::debug(log::DOWNLOAD, "{}: {}; the bytes from {} are left to the connection at byte 0", url,
                       result.error.message, offset);
            return;
        }
        const std::uint32_t attempts = queue.count_failure(ticket.span);
        log::info(log::DOWNLOAD, "part retries {}, offset {}, download error: {}", attempts, offset,
                  result.error.message);
        if (attempts >= PIECE_ATTEMPTS) {
            queue.fail(result.error.with_message(fmt::format("bytes {}-{}: stopped at byte {} after {} attempts: {}",
                                                             ticket.from, ticket.last, offset, PIECE_ATTEMPTS,
                                                             result.error.message)));
            return;
        }
    }
}

}  // namespace

Result<> check_announced_length(const net::Response& response, std::uint64_t offset, std::uint64_t size) {
    std::optional<std::uint64_t> announced;
    if (response.status == 206) {
        if (const auto range = response.header("Content-Range")) announced = content_range_length(*range);
    } else if (offset == 0) {
        if (const auto length = response.header("Content-Length"))
            if (const auto value = parse_integer<std::uint64_t>(*length)) announced = *value;
    }
    if (announced && *announced != size)
        return fail(fmt::format("the answer announces {} bytes, the file has {}", *announced, size));
    return {};
}

Result<> check_part_response(const net::Response& response, std::uint64_t offset) {
    if (!is_success(response.status)) return fail(fmt::format("status {}", response.status));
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
        return {};
    }
    if (offset != 0) return fail(fmt::format("status {} ignores the range from byte {}", response.status, offset));
    return {};
}

void run_connection(const ConnectionShared& shared, std::size_t connection) {
    while (const auto ticket = shared.queue.take(connection, shared.stop)) fetch_span(shared, connection, *ticket);
}

}  // namespace larkwell::download
