#include "download/piece_download.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/text.h"
#include "download/piece_plan.h"
#include "net/retry_after.h"
#include "net/validator.h"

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
    changed,        // the file's validator no longer matches: it changed on the server
    disk_error,     // the file could not be written: the download fails
    stopped,        // the download's stop
};

struct AttemptOutcome {
    AttemptEnd end = AttemptEnd::failed;
    Error error;                  // of failed, changed and disk_error
    bool ranges_ignored = false;  // failed: a range from a later byte was answered with the whole file
    std::optional<std::chrono::seconds> retry_after;  // failed: a busy server's Retry-After

    static AttemptOutcome ended(AttemptEnd end) { return {end, Error(), false, std::nullopt}; }
    static AttemptOutcome failed(Error error, bool ranges_ignored = false,
                                 std::optional<std::chrono::seconds> retry_after = std::nullopt) {
        return {AttemptEnd::failed, std::move(error), ranges_ignored, retry_after};
    }
};

// One range request on a span: what its answer and body did to the file.
class Attempt {
public:
    Attempt(const ConnectionShared& shared, std::size_t span, std::uint64_t offset)
        : shared_(shared),
          span_(span),
          offset_(offset),
          write_out_from_(offset),
          received_(offset),
          asked_end_(shared.queue.end_of(span)) {}

    bool on_head(const net::Response& response);
    Result<net::BodyNext> on_chunk(std::string_view piece);
    // After the request returned: writes what is still gathered and says how it ended.
    AttemptOutcome judge(const net::StreamOutcome& outcome, bool cut_by_queue);
    std::uint64_t offset() const { return offset_; }

private:
    Result<> flush();
    void hand_to_write_back();
    // The span ends before the bytes this request asked for: read a short
    // rest out (the connection stays for the next piece) or leave the body.
    net::BodyNext reached_end();

    const ConnectionShared& shared_;
    const std::size_t span_;
    std::uint64_t offset_;  // the next byte to write
    std::uint64_t write_out_from_;
    std::uint64_t received_;         // the file offset after the body bytes received so far
    const std::uint64_t asked_end_;  // one past the last byte the request asked for
    std::string pending_;            // body bytes gathered from offset_ on
    std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
    std::optional<Error> refused_;     // the answer is not the bytes asked for
    std::optional<Error> disk_error_;  // a write failed
    std::optional<std::chrono::seconds> retry_after_;
    bool ranges_ignored_ = false;
    bool changed_ = false;      // the answer is of another version of the file
    bool whole_body_ = false;   // the answer is the whole file (a server that ignores ranges)
    bool at_end_ = false;       // reading stopped at the span's end
    bool reading_out_ = false;  // past the span's end, dropping the rest of the body
};

bool Attempt::on_head(const net::Response& response) {
    whole_body_ = is_success(response.status) && response.status != 206;
    // Every range request carries the file's validator as If-Range: a whole
    // body with another validator (or none) is another version of the file;
    // so is a range whose answer names another one (a server that ignores
    // If-Range). A whole body with the same validator ignores ranges.
    if (const std::string& ours = shared_.validator; !ours.empty() && is_success(response.status)) {
        const auto theirs = net::same_kind_validator(response, ours);
        if (whole_body_ ? theirs != ours : (theirs && *theirs != ours)) {
            changed_ = true;
            refused_ = Error(
                ErrorKind::server_status,
                fmt::format("status {} with the validator {} where the file had {}: it changed on the server",
                            response.status, theirs ? log::quoted(*theirs) : std::string("(none)"), log::quoted(ours)));
            return false;
        }
    }
    if (auto verdict = check_part_response(response, offset_); !verdict) {
        refused_ = verdict.error();
        ranges_ignored_ = whole_body_;
        retry_after_ = net::retry_after(response, std::chrono::system_clock::now());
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
    if (const auto round_trip = shared_.queue.answered(span_, response.answer_time))
        log::debug(log::DOWNLOAD,
                   "{}: answers take {} ms or more; the next request leaves a round trip early, and requests "
                   "cover several free pieces",
                   shared_.url, round_trip->count());
    pending_.reserve(WRITE_CHUNK);
    return true;
}

net::BodyNext Attempt::reached_end() {
    at_end_ = true;
    // The span was cut back while this request runs (another connection took
    // its back half): the bytes up to what was asked are another's. Reading a
    // short rest out costs less than a new connection's handshakes.
    if (asked_end_ != OPEN_END && received_ <= asked_end_ && asked_end_ - received_ <= READ_OUT_MAX) {
        reading_out_ = true;
        return net::BodyNext::more;
    }
    return net::BodyNext::enough;
}

Result<net::BodyNext> Attempt::on_chunk(std::string_view piece) {
    if (piece.empty()) return net::BodyNext::more;
    received_ += piece.size();
    if (reading_out_) return received_ <= asked_end_ ? net::BodyNext::more : net::BodyNext::enough;
    const std::uint64_t position = offset_ + pending_.size();
    const std::uint64_t cap = shared_.size_cap;
    const auto past_cap = [&](std::uint64_t length) { return cap && length > cap - std::min(cap, position); };
    // However the answer is framed, the file never grows past its size: a
    // whole body longer than the file is not the file.
    if (whole_body_ && past_cap(piece.size())) {
        refused_ = Error(ErrorKind::server_status, fmt::format("the body runs past the file's {} bytes", cap));
        if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
        return net::BodyNext::enough;
    }
    const std::uint64_t end = shared_.queue.end_of(span_);
    if (position >= end) {
        if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
        return reached_end();
    }
    // A body longer than asked for, or a span cut back while this request runs.
    if (piece.size() > end - position) piece = piece.substr(0, static_cast<std::size_t>(end - position));
    if (past_cap(piece.size())) {
        refused_ = Error(ErrorKind::server_status, fmt::format("the body runs past the file's {} bytes", cap));
        if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
        return net::BodyNext::enough;
    }
    pending_.append(piece);
    const bool reached = position + piece.size() >= end;
    if (reached || pending_.size() >= WRITE_CHUNK || std::chrono::steady_clock::now() - last_flush_ >= FLUSH_INTERVAL) {
        if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    }
    // Cut back while this request runs. A span that simply reached its end
    // lets the body end by itself, so that the connection stays open for the
    // next piece.
    if (at_end_) return reached_end();
    return net::BodyNext::more;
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
    if (disk_error_) return {AttemptEnd::disk_error, *disk_error_, false, std::nullopt};
    if (changed_) return {AttemptEnd::changed, *refused_, false, std::nullopt};
    if (at_end_ || offset_ >= shared_.queue.end_of(span_)) return AttemptOutcome::ended(AttemptEnd::span_complete);
    if (shared_.stop.stop_requested()) return AttemptOutcome::ended(AttemptEnd::stopped);
    if (cut_by_queue) return AttemptOutcome::ended(AttemptEnd::cut_off);
    if (refused_)
        return AttemptOutcome::failed(Error(ErrorKind::server_status, refused_->message), ranges_ignored_,
                                      retry_after_);
    if (!outcome.response)  // no answer at all (refused redirect, TLS, proxy, connection)
        return AttemptOutcome::failed(outcome.error ? *outcome.error : Error(ErrorKind::network, "no response"));
    if (outcome.error) return AttemptOutcome::failed(*outcome.error);
    // The body ended normally: the end of an open span, else too early.
    if (shared_.queue.end_of(span_) == OPEN_END) return AttemptOutcome::ended(AttemptEnd::body_ended);
    return AttemptOutcome::failed(
        Error(ErrorKind::server_status, fmt::format("the body ended at byte {}, before the range's last byte {}",
                                                    offset_, shared_.queue.end_of(span_) - 1)));
}

// The wait before attempt `next` (2, 3, ...): 1 s, 2 s, 4 s, ... with up to a
// quarter more at random, so that connections refused together do not come
// back together; at least a busy server's Retry-After.
std::chrono::milliseconds back_off(std::uint32_t next, std::optional<std::chrono::seconds> retry_after) {
    thread_local std::minstd_rand random(std::random_device{}());
    const auto base = BACK_OFF_FIRST * (std::int64_t{1} << std::min<std::uint32_t>(next - 2, 6));
    std::uniform_int_distribution<std::int64_t> jitter(0, base.count() / 4);
    std::chrono::milliseconds wait = base + std::chrono::milliseconds(jitter(random));
    if (retry_after) wait = std::max<std::chrono::milliseconds>(wait, *retry_after);
    return wait;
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
        headers.reserve(shared.extra_headers.size() + 2);
        headers.emplace_back("Range", range_header_value(offset, end == OPEN_END ? end : end - 1));
        if (!shared.validator.empty()) headers.emplace_back("If-Range", shared.validator);
        headers.insert(headers.end(), shared.extra_headers.begin(), shared.extra_headers.end());

        // receive
        std::stop_source cancel;
        std::stop_callback forward(shared.stop, [&cancel] { cancel.request_stop(); });
        Attempt attempt(shared, ticket.span, offset);
        queue.attempt_started(ticket.span, cancel);
        const net::StreamOutcome outcome = shared.client.stream_body(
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
        case AttemptEnd::changed: queue.file_changed(result.error); return;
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
        // Give a busy or failing server time before asking again; the other
        // connections go on meanwhile.
        const auto wait = back_off(attempts + 1, result.retry_after);
        log::info(log::DOWNLOAD, "bytes {}-{} of {}: waiting {:.1f} s before attempt {}/{} ({}{})", offset,
                  queue.end_of(ticket.span) - 1, url, std::chrono::duration<double>(wait).count(), attempts + 1,
                  PIECE_ATTEMPTS, result.error.message,
                  result.retry_after ? fmt::format(", Retry-After {} s", result.retry_after->count()) : "");
        if (!queue.pause(wait, shared.stop)) return;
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
