/*
 * Hands the spans of a piece plan to a download's connections under one mutex, and keeps for each
 * span its owner, bytes reserved and written, attempts and the cancel source of its running
 * request. take() gives a connection the lowest free span when a slot is free and the span lies
 * within the digest's read-ahead; otherwise it may take over a stalled span or cut a running one
 * in two. A connection then reports each attempt (attempt_started, answered, reserve and written
 * for each chunk in file order, attempt_ended) and ends the span with finish, close_open_span,
 * count_failure or release_and_retire. Every change bumps changes_ and wakes the waiters in take()
 * and pause(); fail() stops every running request and ends every take().
 */
#include "download/piece_queue.h"

#include <algorithm>
#include <limits>

namespace larkwell::download {

namespace {
// The exclusive end of a span whose last byte is unknown; such a span is never grown, split or
// taken over.
constexpr std::uint64_t OPEN_END = std::numeric_limits<std::uint64_t>::max();
// How often a waiting connection looks for a stalled span.
constexpr std::chrono::milliseconds WAIT_STEP{200};
// The shortest wait for a span to come near its end.
constexpr std::chrono::milliseconds MIN_WAIT{2};
}  // namespace

// Fewer than one slot is raised to one. connections_ has PRE_SEND_SPARES entries beyond the slots,
// so connection numbers up to slots_ + PRE_SEND_SPARES - 1 are valid.
PieceQueue::PieceQueue(const PiecePlan& plan, const std::vector<ByteRange>& done, std::size_t slots,
                       std::uint64_t read_ahead)
    : total_(plan.total),
      slots_(std::max<std::size_t>(slots, 1)),
      done_before_(done),
      connections_(slots_ + PRE_SEND_SPARES),
      read_ahead_(read_ahead) {
    for (const auto& [first, last] : plan.pieces) {
        // Inclusive last bytes become exclusive ends here; an open last byte keeps OPEN_END so
        // that the + 1 does not wrap to 0.
        const std::uint64_t end = last == OPEN_END ? OPEN_END : last + 1;
        // The piece less the done ranges (in file order, disjoint).
        std::uint64_t from = first;
        // Example: the piece [0, 8 MiB) with a done range [1 MiB, 2 MiB) gives the spans [0, 1
        // MiB) and [2 MiB, 8 MiB). This relies on `done` being sorted and disjoint.
        for (const ByteRange& range : done) {
            if (range.end <= from || range.first >= end) continue;
            if (range.first > from) spans_.emplace_back(from, range.first);
            from = std::max(from, range.end);
        }
        if (from < end) spans_.emplace_back(from, end);
    }
    open_spans_ = spans_.size();
}

// Gives the index that tickets and the other calls use for a span; spans_.size() means the span
// was not found.
std::size_t PieceQueue::id_of(const Span& span) const {
    for (std::size_t i = 0; i < spans_.size(); ++i)
        if (&spans_[i] == &span) return i;
    return spans_.size();
}

// cut() appends spans at the back, so spans_ is not in file order; the loop looks for the smallest
// first byte.
PieceQueue::Span* PieceQueue::first_unowned() {
    Span* best = nullptr;
    for (Span& span : spans_)
        if (!span.done && !span.owner && (!best || span.first < best->first)) best = &span;
    return best;
}

// Gives a value only once some answer has come and even the fastest took at least GROW_LATENCY;
// only then do pieces grow and the read-ahead widen.
std::optional<PieceQueue::Clock::duration> PieceQueue::long_round_trip() const {
    if (answers_ == 0 || fastest_answer_ < GROW_LATENCY) return std::nullopt;
    return fastest_answer_;
}

// Bytes written per second since the first answer, shared out per slot: 120 MB in 10 s over 4
// slots is 3 MB/s.
double PieceQueue::slot_rate(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - first_answer_).count();
    if (answers_ == 0 || seconds <= 0 || bytes_ == 0) return 0;
    return static_cast<double>(bytes_) / seconds / static_cast<double>(slots_);
}

// The read-ahead widens to about one round trip of all slots' reading times GROW_FACTOR. It stays
// between read_ahead_ and the larger of read_ahead_ and FAR_READ_AHEAD. A read_ahead_ of 0 stays 0
// (no limit).
std::uint64_t PieceQueue::current_read_ahead(Clock::time_point now) const {
    if (read_ahead_ == 0 || answers_ < GROW_SAMPLES || !long_round_trip()) return read_ahead_;
    const double round_trip = std::chrono::duration<double>(fastest_answer_).count();
    const double wanted = slot_rate(now) * round_trip * GROW_FACTOR * static_cast<double>(slots_);
    const std::uint64_t most = std::max(read_ahead_, FAR_READ_AHEAD);
    return std::clamp(static_cast<std::uint64_t>(std::min(wanted, static_cast<double>(most))), read_ahead_, most);
}

// The end a span should reach so that one request covers about GROW_FACTOR round trips of reading.
// The added length is capped at PIECE_SIZE or this slot's share of the read-ahead, whichever is
// more, and the end stays within the read-ahead past the digest. The result is never below the
// span's own end.
std::uint64_t PieceQueue::grown_end(const Span& span, Clock::time_point now) const {
    if (span.end == OPEN_END || answers_ < GROW_SAMPLES || !long_round_trip()) return span.end;
    const double rate = slot_rate(now);
    if (rate <= 0) return span.end;
    const double round_trip = std::chrono::duration<double>(fastest_answer_).count();
    const auto wanted = static_cast<std::uint64_t>(rate * round_trip * GROW_FACTOR);
    const std::uint64_t read_ahead = current_read_ahead(now);
    const std::uint64_t cap = std::max<std::uint64_t>(PIECE_SIZE, (read_ahead > 0 ? read_ahead : READ_AHEAD) / slots_);
    std::uint64_t end = span.first + span.written + std::min(wanted, cap);
    if (read_ahead > 0 && digest_at_ != OPEN_END) end = std::min(end, digest_at_ + read_ahead);
    return std::max(end, span.end);
}

// Grows only by whole neighbouring spans that are free and untouched and end by `end`, so the span
// ends on a span boundary, possibly short of `end`.
void PieceQueue::grow(Span& span, std::uint64_t end) {
    while (span.end < end) {
        Span* next = nullptr;
        for (Span& other : spans_)
            if (other.first == span.end && !other.done && !other.owner && other.written == 0 && other.reserved == 0 &&
                other.end != OPEN_END && other.end <= end)
                next = &other;
        if (!next) return;
        // The free span is taken in whole: it is done, empty, and this span
        // covers its bytes.
        span.end = next->end;
        // The absorbed span becomes empty and done. mark_done lowers open_spans_, so the count
        // stays right.
        next->end = next->first;
        mark_done(*next);
    }
}

// How long until this request's bytes left fit within PRE_SEND_MARGIN round trips at its own rate.
// Example: 4 MB/s, a 0.25 s round trip and a margin of 1 give a 1 MB lead; 3 MB left gives 0.5 s.
// Zero means it is near its end now.
std::optional<PieceQueue::Clock::duration> PieceQueue::until_near_end(const Span& span, Clock::time_point now) const {
    const auto round_trip = long_round_trip();
    if (!round_trip || !span.cancel || !span.answered || span.end == OPEN_END) return std::nullopt;
    // The rate of this request, once it has read for a round trip.
    const Clock::duration reading = now - span.answered_at;
    const std::uint64_t read = span.written - span.written_at_answer;
    // The first round trip of a body is too short a sample for a rate.
    if (reading < *round_trip || read == 0) return std::nullopt;
    const double rate = static_cast<double>(read) / std::chrono::duration<double>(reading).count();
    const double left = static_cast<double>(span.end - (span.first + span.written));
    const double lead = rate * std::chrono::duration<double>(*round_trip).count() * PRE_SEND_MARGIN;
    if (left <= lead) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((left - lead) / rate));
}

// A span near its end holds a slot but is not busy. This lets take() hand out the next piece
// early, so its request is answered about when this one ends. next_near_end is the soonest a busy
// span gets there.
PieceQueue::SlotUse PieceQueue::slot_use(Clock::time_point now) const {
    SlotUse use;
    for (const Span& span : spans_) {
        if (span.done || !span.owner) continue;
        ++use.held;
        const auto until = until_near_end(span, now);
        if (until && *until == Clock::duration::zero()) continue;
        ++use.busy;
        if (until && (!use.next_near_end || *until < *use.next_near_end)) use.next_near_end = *until;
    }
    return use;
}

// reserved falls back to written, so bytes an earlier attempt reserved but did not write are asked
// for again. The ticket's last byte is inclusive, or OPEN_END.
PieceTicket PieceQueue::hand(Span& span, std::size_t connection, PieceTicket::How how) {
    Connection& self = connections_[connection];
    if (!self.started) {
        self.started = true;
        self.since = Clock::now();
    }
    span.owner = connection;
    span.reserved = span.written;
    span.last_progress = Clock::now();
    const std::uint64_t end = span.end;
    return PieceTicket{
        .span = id_of(span), .from = span.first + span.written, .last = end == OPEN_END ? end : end - 1, .how = how};
}

// The back part [at, end) becomes a new span owned by `connection` with `attempts` carried over.
// The old span keeps [first, at).
PieceTicket PieceQueue::cut(Span& span, std::uint64_t at, std::size_t connection, PieceTicket::How how,
                            std::uint32_t attempts) {
    Span& back = spans_.emplace_back(at, span.end);
    back.attempts = attempts;
    ++open_spans_;
    span.end = at;
    return hand(back, connection, how);
}

std::optional<PieceTicket> PieceQueue::take_over_stalled(std::size_t connection, Clock::time_point now) {
    for (Span& span : spans_) {
        if (span.done || !span.owner || whole_body_) continue;
        // Only a body that began and then went silent: a request waiting for
        // its answer, or an owner waiting between attempts, is not stalled.
        if (!span.cancel || !span.answered) continue;
        const std::uint64_t end = span.end;
        // The silence allowed doubles with each earlier takeover of the span, up to sixteen times:
        // with 2 takeovers, 4 × STALL_AFTER.
        const auto limit = STALL_AFTER * (std::uint64_t{1} << std::min<std::uint32_t>(span.takeovers, 4));
        if (end == OPEN_END || now - span.last_progress < limit) continue;
        // The takeover is an attempt; the last one is left to the read limit.
        if (span.attempts + 1 >= PIECE_ATTEMPTS) continue;
        // The new span starts at the first unreserved byte; bytes already reserved stay with the
        // stalled owner's chunk in flight.
        const std::uint64_t at = span.first + span.reserved;
        if (at >= end) continue;
        // Stops the silent request; its owner then sees its span end at `at`.
        span.cancel->request_stop();
        const std::uint32_t takeovers = span.takeovers + 1;
        PieceTicket ticket = cut(span, at, connection, PieceTicket::How::stalled, span.attempts + 1);
        // The new span is read through the ticket's index because cut() added it at the back of
        // spans_.
        spans_.at(ticket.span).takeovers = takeovers;
        return ticket;
    }
    return std::nullopt;
}

std::optional<PieceTicket> PieceQueue::split_slowest(std::size_t connection, Clock::time_point now) {
    Span* slowest = nullptr;
    double longest = -1;
    for (Span& span : spans_) {
        if (span.done || !span.owner || whole_body_) continue;
        // An owner waiting between attempts asks again for its bytes soon
        // (a busy server would refuse a helper as well).
        if (!span.cancel) continue;
        const std::uint64_t end = span.end;
        if (end == OPEN_END) continue;
        // Only the unreserved rest can be cut off; MIN_SPLIT keeps both halves worth a request.
        const std::uint64_t left = end - (span.first + span.reserved);
        if (left < MIN_SPLIT) continue;
        const Connection& owner = connections_[*span.owner];
        const double seconds = std::chrono::duration<double>(now - owner.since).count();
        const double rate = seconds > 0 ? static_cast<double>(owner.bytes) / seconds : 0;
        // A connection without a byte yet has no rate: its span is expected to end last.
        const double expected = rate > 0 ? static_cast<double>(left) / rate : std::numeric_limits<double>::max();
        if (expected > longest) {
            longest = expected;
            slowest = &span;
        }
    }
    if (!slowest) return std::nullopt;
    return split_in_half(*slowest, connection, PieceTicket::How::split);
}

PieceTicket PieceQueue::split_in_half(Span& span, std::size_t connection, PieceTicket::How how) {
    const std::uint64_t from = span.first + span.reserved;
    const std::uint64_t end = span.end;
    // Cuts at the middle of the unreserved rest, rounded up to a multiple of SPLIT_ALIGN. Capping
    // at end - 1 leaves the new span at least one byte.
    std::uint64_t at = from + (end - from) / 2;
    at = std::min(end - 1, (at + SPLIT_ALIGN - 1) / SPLIT_ALIGN * SPLIT_ALIGN);
    return cut(span, at, connection, how, 0);
}

// Counts only the bytes between the hashed prefix and the span that this download still has to
// fetch. Example: digest at 10 MiB, span at 80 MiB, done before [20, 40) MiB: 50 MiB ahead.
bool PieceQueue::within_read_ahead(const Span& span) const {
    if (read_ahead_ == 0 || span.first <= digest_at_) return true;
    const std::uint64_t read_ahead = current_read_ahead(Clock::now());
    std::uint64_t ahead = span.first - digest_at_;
    for (const ByteRange& range : done_before_) {  // already in the file: not fetched by this download
        const std::uint64_t first = std::max(range.first, digest_at_);
        const std::uint64_t end = std::min(range.end, span.first);
        if (first < end) ahead -= end - first;
    }
    return ahead < read_ahead;
}

// Only one span can hold digest_at_. It is cut only when the digest waits for its unreceived
// bytes, so that a helper fetches its back half.
std::optional<PieceTicket> PieceQueue::split_awaited(std::size_t connection) {
    for (Span& span : spans_) {
        if (span.done || !span.owner || whole_body_ || span.end == OPEN_END) continue;
        if (digest_at_ < span.first || digest_at_ >= span.end) continue;
        // The digest is still hashing what this span wrote: it waits for the
        // processor, not for these bytes.
        if (digest_at_ + MIN_SPLIT < span.first + span.written) return std::nullopt;
        if (span.end - (span.first + span.reserved) < MIN_SPLIT) return std::nullopt;
        return split_in_half(span, connection, PieceTicket::How::awaited);
    }
    return std::nullopt;
}

std::optional<PieceTicket> PieceQueue::take(std::size_t connection, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const Connection& self = connections_.at(connection);
    for (;;) {
        // A retired connection gets nothing more, even while spans remain.
        if (stop.stop_requested() || failure_ || open_spans_ == 0 || self.retired) return std::nullopt;
        if (whole_body_) return std::nullopt;  // one connection takes the whole body
        const auto now = Clock::now();
        const SlotUse use = slot_use(now);
        Span* next = first_unowned();
        const bool held_back = next && !within_read_ahead(*next);
        // A busy count under slots_ leaves room, so a span near its end lets the next piece start
        // before it finishes.
        if (next && !held_back && use.busy < slots_) {
            grow(*next, grown_end(*next, now));
            return hand(*next, connection, PieceTicket::How::queued);
        }
        // A takeover needs no free slot, because it ends the stalled request.
        if (auto stalled = take_over_stalled(connection, now)) return stalled;
        // Cutting adds a stream: only into a free slot.
        if (use.held < slots_) {
            // When the next span is held back by the read-ahead, only the span the digest waits in
            // is cut; otherwise the slowest span is.
            if (auto split = held_back ? split_awaited(connection) : split_slowest(connection, now)) return split;
        }
        // Woken by any change (a span done, handed back, the whole body taken,
        // a failure, the digest's progress while held back), every WAIT_STEP
        // to look for a stalled span, and when a span comes near its end.
        auto wait = std::chrono::duration_cast<Clock::duration>(WAIT_STEP);
        // Wakes when the soonest span comes near its end, but waits no less than MIN_WAIT and no
        // more than WAIT_STEP.
        if (use.next_near_end) wait = std::clamp<Clock::duration>(*use.next_near_end, MIN_WAIT, wait);
        const std::uint64_t seen = changes_;
        // held_back_ counts the waiters that the digest's progress can release; digest_at() wakes
        // only those.
        if (held_back) ++held_back_;
        changed_.wait_for(lock, stop, wait, [this, seen] { return changes_ != seen; });
        if (held_back) --held_back_;
    }
}

// The prefix only moves forward. Without a held-back waiter nobody needs waking, so notifying is
// skipped.
void PieceQueue::digest_at(std::uint64_t prefix) {
    std::lock_guard lock(mutex_);
    if (prefix <= digest_at_) return;
    digest_at_ = prefix;
    if (held_back_ == 0) return;
    ++changes_;
    changed_.notify_all();
}

void PieceQueue::attempt_started(std::size_t span, std::stop_source& cancel) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    s.cancel = &cancel;
    s.answered = false;
    s.last_progress = Clock::now();
    s.asked = s.last_progress;
    // A request that starts after a failure is stopped at once, because fail() only stopped the
    // requests registered before it.
    if (failure_) cancel.request_stop();
}

std::optional<std::chrono::milliseconds> PieceQueue::answered(std::size_t span,
                                                              std::optional<std::chrono::microseconds> answer_time) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    s.answered = true;
    s.last_progress = Clock::now();
    s.answered_at = s.last_progress;
    s.written_at_answer = s.written;
    // Uses the client's measured answer time when it has one, otherwise the time since
    // attempt_started.
    const Clock::duration took = answer_time ? Clock::duration(*answer_time) : s.last_progress - s.asked;
    if (answers_ == 0) first_answer_ = s.last_progress;
    fastest_answer_ = answers_ == 0 ? took : std::min(fastest_answer_, took);
    ++answers_;
    // Returns the fastest answer time just once: the first time the round trip counts as long.
    if (far_told_ || !long_round_trip()) return std::nullopt;
    far_told_ = true;
    return std::chrono::duration_cast<std::chrono::milliseconds>(fastest_answer_);
}

void PieceQueue::attempt_ended(std::size_t span) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    s.cancel = nullptr;
    s.answered = false;
}

// Waits out a back-off while staying woken by a failure. Returns whether the connection should try
// again.
bool PieceQueue::pause(std::chrono::milliseconds wait, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, wait, [this] { return failure_.has_value(); });
    return !failure_ && !stop.stop_requested();
}

std::uint64_t PieceQueue::end_of(std::size_t span) const {
    std::lock_guard lock(mutex_);
    return spans_.at(span).end;
}

// Reserves only the next unreserved byte onward, and never past the span's current end, which a
// cut may have moved back. Example: end 8,388,608, offset 8,300,000, length 262,144: 88,608 bytes.
// A wrong offset or one at the end gives 0.
std::uint64_t PieceQueue::reserve(std::size_t span, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    const std::uint64_t end = s.end;
    if (offset != s.first + s.reserved || offset >= end) return 0;
    const std::uint64_t allowed = std::min(length, end - offset);
    s.reserved += allowed;
    return allowed;
}

void PieceQueue::written(std::size_t span, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    s.written += length;
    bytes_ += length;
    s.last_progress = Clock::now();
    // Feeds the owner's rate, which split_slowest() compares.
    if (s.owner) connections_[*s.owner].bytes += length;
}

// Returns the span's attempts after counting this one, for comparison with PIECE_ATTEMPTS.
std::uint32_t PieceQueue::count_failure(std::size_t span) {
    std::lock_guard lock(mutex_);
    return ++spans_.at(span).attempts;
}

// A second call on a done span does nothing, so open_spans_ is lowered once per span.
void PieceQueue::mark_done(Span& span) {
    if (span.done) return;
    span.done = true;
    span.owner.reset();
    --open_spans_;
    ++changes_;
    changed_.notify_all();
}

bool PieceQueue::finish(std::size_t span) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    if (s.done) return true;
    const std::uint64_t end = s.end;
    // A span with an open end never finishes here; close_open_span() ends it where the body ended.
    if (end == OPEN_END || s.first + s.written < end) return false;
    mark_done(s);
    return true;
}

void PieceQueue::close_open_span(std::size_t span) {
    std::lock_guard lock(mutex_);
    Span& s = spans_.at(span);
    s.end = s.first + s.written;
    mark_done(s);
}

// Every other span is cut back to its reserved bytes and its request stopped. One with reserved
// bytes still unwritten stays open until its chunk lands and finish() sees it complete.
void PieceQueue::take_whole_body(std::size_t span) {
    std::lock_guard lock(mutex_);
    whole_body_ = span;
    Span& whole = spans_.at(span);
    if (total_ > 0) whole.end = total_;
    for (Span& other : spans_) {
        if (&other == &whole || other.done) continue;
        other.end = other.first + other.reserved;
        if (other.cancel) other.cancel->request_stop();
        if (other.reserved == other.written) mark_done(other);
    }
    ++changes_;
    changed_.notify_all();
}

// True while another span at byte 0 has no byte yet and at least two connections live, so a full
// body may still come to the request from 0.
bool PieceQueue::whole_body_expected(std::size_t span) const {
    std::lock_guard lock(mutex_);
    const auto live = std::ranges::count_if(connections_, [](const Connection& c) { return !c.retired; });
    if (live < 2) return false;
    for (std::size_t i = 0; i < spans_.size(); ++i)
        if (i != span && spans_[i].first == 0 && spans_[i].written == 0 && !spans_[i].done) return true;
    return false;
}

bool PieceQueue::release_and_retire(std::size_t span, std::size_t connection) {
    std::lock_guard lock(mutex_);
    const auto live = std::ranges::count_if(connections_, [](const Connection& c) { return !c.retired; });
    // The last live connection is never retired, or the span would be left with nobody to fetch
    // it.
    if (live < 2) return false;
    Span& s = spans_.at(span);
    s.owner.reset();
    s.reserved = s.written;
    connections_.at(connection).retired = true;
    ++changes_;
    changed_.notify_all();
    return true;
}

void PieceQueue::fail(Error error) {
    std::lock_guard lock(mutex_);
    fail_locked(std::move(error));
}

// The first error wins; later ones are dropped.
void PieceQueue::fail_locked(Error error) {
    if (failure_) return;
    failure_ = std::move(error);
    for (Span& span : spans_)
        if (span.cancel) span.cancel->request_stop();
    ++changes_;
    changed_.notify_all();
}

void PieceQueue::file_changed(Error error) {
    std::lock_guard lock(mutex_);
    // Marks a server change only when no other failure came first, so changed_on_server() matches
    // the error in failure().
    if (!failure_) changed_on_server_ = true;
    fail_locked(std::move(error));
}

bool PieceQueue::changed_on_server() const {
    std::lock_guard lock(mutex_);
    return changed_on_server_;
}

std::optional<Error> PieceQueue::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

bool PieceQueue::complete() const {
    std::lock_guard lock(mutex_);
    return open_spans_ == 0 && !failure_;
}

// The written prefix of each span plus the ranges done before, merged after sorting. Touching
// ranges join: [0, 5) and [5, 9) give [0, 9).
std::vector<ByteRange> PieceQueue::done_ranges() const {
    std::vector<ByteRange> ranges;
    {
        std::lock_guard lock(mutex_);
        ranges = done_before_;
        for (const Span& span : spans_)
            if (span.written > 0) ranges.push_back({.first = span.first, .end = span.first + span.written});
    }
    std::ranges::sort(ranges, {}, &ByteRange::first);
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    return merged;
}

}  // namespace larkwell::download
