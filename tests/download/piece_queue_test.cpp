#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "download/piece_plan.h"
#include "download/piece_queue.h"

using namespace larkwell::download;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// A take() on a thread of its own, ended by the stop source if the test
// leaves it waiting.
class PendingTake {
public:
    PendingTake(PieceQueue& queue, std::size_t connection)
        : result_(std::async(std::launch::async, [&queue, connection, token = stop_.get_token()] {
              return queue.take(connection, token);
          })) {}
    ~PendingTake() { stop_.request_stop(); }
    bool waiting() { return result_.wait_for(150ms) == std::future_status::timeout; }
    std::optional<PieceTicket> get() {
        if (result_.wait_for(5s) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    std::stop_source stop_;
    std::future<std::optional<PieceTicket>> result_;
};

// Takes the next span for `connection` and marks `bytes` of it written.
PieceTicket take_and_write(PieceQueue& queue, std::size_t connection, std::uint64_t bytes) {
    const auto ticket = queue.take(connection, {});
    EXPECT_TRUE(ticket.has_value());
    if (!ticket) return {};
    EXPECT_EQ(queue.reserve(ticket->span, ticket->from, bytes), bytes);
    queue.written(ticket->span, bytes);
    return *ticket;
}

// `connection` waits for its next piece until the digest reaches `prefix`,
// then gets the piece at `from`.
void expect_held_back_until(PieceQueue& queue, std::size_t connection, std::uint64_t prefix, std::uint64_t from) {
    PendingTake pending(queue, connection);
    EXPECT_TRUE(pending.waiting());
    queue.digest_at(prefix);
    const auto ticket = pending.get();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->from, from);
    EXPECT_EQ(ticket->how, PieceTicket::How::queued);
}

}  // namespace

// Three pieces of read-ahead: the connections take the pieces at 0, 8 and
// 16 MiB; the one at 24 MiB waits until the digest has hashed past byte 0,
// and once the digest stops following (bytes rewritten) nothing waits for it.
TEST(PieceQueue, ConnectionsWaitForTheDigestBeyondTheReadAheadAndGoOnAsItHashes) {
    PieceQueue queue(plan_pieces(100 * MiB), {}, 5, 3 * PIECE_SIZE);
    EXPECT_EQ(take_and_write(queue, 0, 4 * MiB).from, 0U);  // the digest is 4 MiB behind it: busy, not waiting
    EXPECT_EQ(take_and_write(queue, 1, 0).from, 8 * MiB);
    EXPECT_EQ(take_and_write(queue, 2, 0).from, 16 * MiB);

    expect_held_back_until(queue, 3, 1 * MiB, 24 * MiB);
    expect_held_back_until(queue, 4, std::numeric_limits<std::uint64_t>::max(), 32 * MiB);
}

// The digest has hashed all the piece at its prefix wrote: it waits for that
// piece's request, not for the processor, so a connection held back takes the
// back half of what is left of it (aligned) instead of waiting.
TEST(PieceQueue, AConnectionHeldBackTakesTheBackHalfOfThePieceTheDigestWaitsFor) {
    PieceQueue queue(plan_pieces(100 * MiB), {}, 5, 3 * PIECE_SIZE);
    const PieceTicket slow = take_and_write(queue, 0, 2 * MiB);
    queue.digest_at(2 * MiB);
    for (std::size_t connection : {1, 2, 3}) take_and_write(queue, connection, 0);  // the last at 24 MiB

    const auto ticket = queue.take(4, {});

    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->how, PieceTicket::How::awaited);
    EXPECT_EQ(ticket->from, 5 * MiB);
    EXPECT_EQ(ticket->last, 8 * MiB - 1);
    EXPECT_EQ(queue.end_of(slow.span), 5 * MiB);
}

// Bytes a resume record counts are not fetched, so they do not count towards
// the read-ahead: with [8, 40) MiB in the file the pieces at 40 and 48 MiB are
// within three pieces of the digest at 0, the one at 56 MiB is not.
TEST(PieceQueue, BytesAlreadyInTheFileDoNotCountTowardsTheReadAhead) {
    PieceQueue queue(plan_pieces(100 * MiB), {{.first = 8 * MiB, .end = 40 * MiB}}, 4, 3 * PIECE_SIZE);
    EXPECT_EQ(take_and_write(queue, 0, 4 * MiB).from, 0U);
    EXPECT_EQ(take_and_write(queue, 1, 0).from, 40 * MiB);
    EXPECT_EQ(take_and_write(queue, 2, 0).from, 48 * MiB);

    expect_held_back_until(queue, 3, 1 * MiB, 56 * MiB);
}

// How far a request reaches once three answers measured the host: on a near
// host a piece; on a far one (100 ms) a slot's share of the grown read-ahead,
// past the 16 MiB that the plain read-ahead leaves each of four connections,
// and never past the read-ahead from the digest's prefix.
TEST(PieceQueue, OnAFarHostTheReadAheadGrowsForLargerRequests) {
    struct Case {
        const char* name;
        std::chrono::microseconds answer_time;
        std::uint64_t length;  // of the fourth request
    };
    for (const Case& c : {Case{"near", 1ms, PIECE_SIZE}, Case{"far", 100ms, FAR_READ_AHEAD / 4}}) {
        SCOPED_TRACE(c.name);
        PieceQueue queue(plan_pieces(1024 * MiB), {}, 4, READ_AHEAD);
        std::vector<std::stop_source> requests(3);
        for (std::size_t connection = 0; connection < 3; ++connection) {
            const auto ticket = queue.take(connection, {});
            ASSERT_TRUE(ticket.has_value());
            queue.attempt_started(ticket->span, requests[connection]);
            queue.answered(ticket->span, c.answer_time);
            ASSERT_EQ(queue.reserve(ticket->span, ticket->from, PIECE_SIZE), PIECE_SIZE);
            queue.written(ticket->span, PIECE_SIZE);
        }

        const auto fourth = queue.take(3, {});

        ASSERT_TRUE(fourth.has_value());
        EXPECT_EQ(fourth->from, 3 * PIECE_SIZE);
        EXPECT_EQ(fourth->last + 1 - fourth->from, c.length);
        EXPECT_LE(fourth->last + 1, FAR_READ_AHEAD) << "the digest is still at byte 0";
    }
}
