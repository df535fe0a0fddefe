// The work list that the connections of one download share: which bytes are
// still to fetch, who fetches them, and what is in the file.
//
// The bytes still to fetch are held as spans: at first the pieces of the plan
// (less what a resume record counts), later also pieces cut from a running
// span. Spans never overlap, and a byte is written only by the owner of the
// span it lies in, after it reserved it: every byte is written once, at its
// offset.
//
// take() hands a connection its next span:
// 1. the first span in file order that nobody fetches;
// 2. else the rest of a span whose body began and then got no byte for its
//    stall limit (STALL_AFTER, doubled for each earlier takeover of the same
//    bytes): that connection's request is cancelled and its span ends at what
//    it reserved. The takeover counts as an attempt of the span; the span's
//    last attempt is never taken over (its read limit ends it). A request
//    still waiting for its answer is not stalled: a server may take long to
//    start a range (a scanning proxy, an edge filling the range from its
//    origin), and the client's read limit bounds that wait. Nor is an owner
//    waiting between attempts (see pause());
// 3. else the back half of the span expected to end last (its bytes left over
//    its connection's rate so far), when at least MIN_SPLIT bytes are left and
//    its owner is not waiting between attempts: its connection stops at the
//    cut;
// 4. else it waits until one of these becomes possible.
// A span handed out under 1 grows over the free pieces after it when the
// host's round trip is long (see grown_end()), so that one request covers
// them and fewer round trips are paid.
//
// Slots: the plan's connections are slots; the queue serves PRE_SEND_SPARES
// more connections than that (tasks(): the download runs that many). At most
// `slots` spans are handed out and not near their end; a span is near its
// end when its request, at the rate it has been reading, has less than the
// host's round trip (times PRE_SEND_MARGIN) of bytes left, once that round
// trip is at least GROW_LATENCY. A connection that finds every slot busy
// waits, and takes the next free span as soon as a running one comes near
// its end: its request is then on the way while the other's last bytes
// arrive, and the slot reads on without an idle round trip. Only a free span
// is taken that way: cutting (3 and the read-ahead's split) waits for fewer
// than `slots` spans in hand, so the spare connections never add a parallel
// stream of their own. On a loopback or LAN host nothing is near its end and
// the spares wait until the download ends.
//
// Read-ahead: a queue made with a read-ahead follows a digest that hashes the
// file in file order (digest_at() tells it how far). A span is then handed out
// only while the bytes of this download between the digest's prefix and the
// span's first byte (a resume record's bytes not counted) stay under the
// read-ahead. When the connections outrun the digest (a fast network on a busy
// processor) they wait for it instead of taking the processor from it, and
// what is left to hash after the last byte stays within the read-ahead. When
// the limit holds a connection back while the digest waits for the bytes of
// the span at its prefix (a slow request), the connection takes the back half
// of that span instead of 3.
// It gives nullopt when every span is done, when the download failed, when the
// connection was retired, when another connection takes the whole body (a
// server that ignores ranges) or on a stop request.
//
// The owner of a span: attempt_started() before each request (with a stop
// source the queue may trigger to end that request), answered() once the
// request's answer is accepted and its body begins, reserve() before each
// write (never past the span's end, which a cut may move back), written()
// after it, attempt_ended() after the request, finish() when it believes the
// span complete. A span keeps its failed attempts when taken over (plus the
// takeover); a cut-off back half starts with none. pause() waits between two
// attempts of a span, ending early when the download ends.
//
// Thread: every member may be called from any thread (one mutex, held only for
// bookkeeping, never across I/O). Ownership: the download owns the queue
// and joins its connections before it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "download/byte_range.h"
#include "download/piece_plan.h"

namespace larkwell::download {

inline constexpr std::uint32_t PIECE_ATTEMPTS = 3;
inline constexpr std::chrono::seconds STALL_AFTER{3};
inline constexpr std::uint64_t MIN_SPLIT = 1024 * 1024;
inline constexpr std::uint64_t SPLIT_ALIGN = 64 * 1024;
// A request grows past one piece only on a host whose answers all took at
// least GROW_LATENCY (a real host, not a loopback), measured over at least
// GROW_SAMPLES answers of the download; it then asks for about GROW_FACTOR
// round trips' worth of bytes at a slot's rate, so that the round trip costs
// about a tenth of it.
inline constexpr std::chrono::milliseconds GROW_LATENCY{25};
inline constexpr std::uint32_t GROW_SAMPLES = 3;
inline constexpr double GROW_FACTOR = 9;
// On such a host the read-ahead grows to what the slots' grown requests need
// (slots x rate x round trip x GROW_FACTOR), up to FAR_READ_AHEAD: with the
// read-ahead's 16 MiB a request for four connections, a round trip of 200 ms
// at 32 MiB/s a connection idled each one for a third of its time. What is
// left to hash after the last byte grows with it (about 0.4 s at most), less
// than the round trips it saves.
inline constexpr std::uint64_t FAR_READ_AHEAD = 4 * READ_AHEAD;
// Connections beyond the plan's that send the next request while a running
// one ends (see Slots); how early, in round trips.
inline constexpr std::size_t PRE_SEND_SPARES = 1;
inline constexpr double PRE_SEND_MARGIN = 1.25;

// What take() hands a connection.
struct PieceTicket {
    std::size_t span = 0;
    std::uint64_t from = 0;  // the first byte not in the file yet
    std::uint64_t last = 0;  // the span's last byte when taken (2^64 - 1: open-ended)
    // split: the back half of the span expected to end last; awaited: of the
    // span the digest waits for (see Read-ahead).
    enum class How { queued, stalled, split, awaited } how = How::queued;
};

class PieceQueue {
public:
    // The pieces of `plan` less the bytes of `done` (a resume record's), for
    // `slots` slots (see Slots); `read_ahead` 0: no digest to follow.
    PieceQueue(const PiecePlan& plan, const std::vector<ByteRange>& done, std::size_t slots,
               std::uint64_t read_ahead = 0);
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    // How many connections take spans: the slots and the spares.
    std::size_t connections() const { return connections_.size(); }
    std::optional<PieceTicket> take(std::size_t connection, std::stop_token stop);

    void attempt_started(std::size_t span, std::stop_source& cancel);
    // The running request's answer was accepted: its body begins, and from
    // now on a silence of the stall limit is a stall. `answer_time`: from
    // sending the request to its answer, without the connection's set-up
    // (nullopt: the time since attempt_started() is taken). Gives the host's
    // round trip once, with the first answer that shows it long (GROW_LATENCY:
    // from then on requests leave early, and grow once GROW_SAMPLES answers
    // measured it); nullopt otherwise. A loaded machine's loopback may show it
    // long too: that costs larger requests and the spare connection, nothing
    // else.
    std::optional<std::chrono::milliseconds> answered(
        std::size_t span, std::optional<std::chrono::microseconds> answer_time = std::nullopt);
    void attempt_ended(std::size_t span);
    // Waits `wait` before the next attempt; false when the download ended
    // meanwhile (a failure elsewhere, or `stop`).
    bool pause(std::chrono::milliseconds wait, std::stop_token stop);
    // One past the span's last byte as it stands (2^64 - 1 for an open span).
    std::uint64_t end_of(std::size_t span) const;
    // Reserves up to `length` bytes from `offset`, the span's first byte not
    // reserved yet; gives how many may be written (fewer once the end moved back).
    std::uint64_t reserve(std::size_t span, std::uint64_t offset, std::uint64_t length);
    // `length` reserved bytes are in the file.
    void written(std::size_t span, std::uint64_t length);
    // One more failed attempt on the span; gives the span's count.
    std::uint32_t count_failure(std::size_t span);
    // True, and the span is done, when every byte up to its end is in the file.
    bool finish(std::size_t span);
    // The body of an open-ended span ended normally: the file ends there.
    void close_open_span(std::size_t span);

    // A server that ignores ranges: the span at byte 0, before its first byte,
    // got the whole file. It now covers every byte; the other spans end at what
    // their connections wrote, and those connections are done.
    void take_whole_body(std::size_t span);
    // Whether a range answered with the whole file is better left to another
    // connection: the span at byte 0 has no byte yet and is not `span`.
    bool whole_body_expected(std::size_t span) const;
    // Gives the span back to the queue and retires `connection`. The last
    // connection is never retired: gives false then, and keeps the span.
    bool release_and_retire(std::size_t span, std::size_t connection);

    // The digest has hashed every byte before `prefix`; 2^64 - 1: it no
    // longer follows the download (bytes were rewritten), and the read-ahead
    // no longer holds anyone back. Called by the digest's hasher.
    void digest_at(std::uint64_t prefix);

    // The download ends with `error` (the first one kept): running requests are
    // cancelled and take() gives nullopt.
    void fail(Error error);
    // The same, because the file changed on the server (its validator):
    // the download starts again from byte 0.
    void file_changed(Error error);
    bool changed_on_server() const;
    std::optional<Error> failure() const;
    // Every span done.
    bool complete() const;
    // The bytes in the file, merged, in file order.
    std::vector<ByteRange> done_ranges() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Span {
        Span(std::uint64_t first_byte, std::uint64_t end_byte) : first(first_byte), end(end_byte) {}
        const std::uint64_t first;
        std::uint64_t end;           // one past the last byte; a cut moves it back
        std::uint64_t reserved = 0;  // bytes from `first` that the owner may write
        std::uint64_t written = 0;   // bytes from `first` in the file
        std::uint32_t attempts = 0;
        std::uint32_t takeovers = 0;      // of these bytes, before this span was cut off
        bool answered = false;            // the running request's body began
        Clock::time_point asked{};        // when the running request started
        Clock::time_point answered_at{};  // when its body began
        std::uint64_t written_at_answer = 0;
        std::optional<std::size_t> owner;
        bool done = false;
        Clock::time_point last_progress{};
        std::stop_source* cancel = nullptr;  // the owner's running request
    };
    struct Connection {
        std::uint64_t bytes = 0;
        Clock::time_point since{};
        bool started = false;
        bool retired = false;
    };

    // The first span in file order nobody fetches; lock held.
    Span* first_unowned();
    // Where `span`, about to be handed out, may end: past the free pieces
    // after it while the host's round trip costs more than a tenth of a
    // request (GROW_*), up to READ_AHEAD / slots bytes and, with a digest to
    // follow, never past the read-ahead; lock held.
    std::uint64_t grown_end(const Span& span, Clock::time_point now) const;
    // The host's round trip once it is long enough to matter (see Slots),
    // else nullopt; lock held.
    std::optional<Clock::duration> long_round_trip() const;
    // How long until `span` comes near its end (zero: it is; nullopt: not
    // known, or never); lock held.
    std::optional<Clock::duration> until_near_end(const Span& span, Clock::time_point now) const;
    // Spans handed out, and of those the ones not near their end; when the
    // next one comes near its end (nullopt: none will by itself); lock held.
    struct SlotUse {
        std::size_t held = 0;
        std::size_t busy = 0;
        std::optional<Clock::duration> next_near_end;
    };
    SlotUse slot_use(Clock::time_point now) const;
    // Takes the free spans from `span`'s end up to `end` into it; lock held.
    void grow(Span& span, std::uint64_t end);
    std::size_t id_of(const Span& span) const;
    PieceTicket hand(Span& span, std::size_t connection, PieceTicket::How how);
    // Cuts [at, end) off `span` into a new span owned by `connection`; lock held.
    PieceTicket cut(Span& span, std::uint64_t at, std::size_t connection, PieceTicket::How how, std::uint32_t attempts);
    std::optional<PieceTicket> take_over_stalled(std::size_t connection, Clock::time_point now);
    std::optional<PieceTicket> split_slowest(std::size_t connection, Clock::time_point now);
    // Whether `span` may be handed out under the read-ahead; lock held.
    bool within_read_ahead(const Span& span) const;
    // The read-ahead as it stands: read_ahead_, grown on a far host (see
    // FAR_READ_AHEAD); 0: none; lock held.
    std::uint64_t current_read_ahead(Clock::time_point now) const;
    // A slot's bytes a second since the first answer (idle and held-back
    // time counted: errs on the short side); 0: not known yet; lock held.
    double slot_rate(Clock::time_point now) const;
    // The back half of the span whose bytes the digest waits for, if any; lock held.
    std::optional<PieceTicket> split_awaited(std::size_t connection);
    // Cuts the bytes `span` has not reserved in two and hands the back half.
    PieceTicket split_in_half(Span& span, std::size_t connection, PieceTicket::How how);
    void mark_done(Span& span);
    void fail_locked(Error error);

    const std::uint64_t total_;  // 0: unknown
    const std::size_t slots_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t changes_ = 0;  // counts the notifications of changed_
    std::deque<Span> spans_;     // stable addresses; cut-off spans are appended
    std::vector<ByteRange> done_before_;
    std::vector<Connection> connections_;
    std::size_t open_spans_ = 0;  // not done
    std::optional<std::size_t> whole_body_;
    std::optional<Error> failure_;
    bool changed_on_server_ = false;  // failure_ is a change of the file on the server
    const std::uint64_t read_ahead_;  // 0: none
    std::uint64_t digest_at_ = 0;     // the digest's prefix; 2^64 - 1 once it stopped following
    std::size_t held_back_ = 0;       // connections waiting while the read-ahead holds a span back
    // The host: the shortest time from a request to its answer, over all
    // answers; and the bytes written since the first answer.
    std::uint32_t answers_ = 0;
    Clock::duration fastest_answer_{};
    Clock::time_point first_answer_{};
    std::uint64_t bytes_ = 0;
    bool far_told_ = false;  // answered() gave the long round trip
};

}  // namespace larkwell::download
