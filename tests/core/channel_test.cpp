/*
 * Checks the bounded channel with real threads from spawn: values from several senders arrive in
 * each sender's order, receiving ends only when every sender is gone, sending fails once the
 * receiver closes, and a task's escaped exception reaches wait as an error.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/task.h"

using namespace larkwell;

TEST(Channel, DeliversEveryValueOfSeveralSendersInPerSenderOrder) {
    // Capacity 4 against 600 values, so the senders must block on a full queue.
    auto [tx, rx] = make_channel<std::pair<int, int>>(4);
    std::vector<Task<void>> producers;
    for (int p = 0; p < 3; ++p) {
        producers.push_back(spawn([p, tx = tx]() mutable {
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
        }));
    }
    // Each task holds its own copy; the original is dropped here, or recv would never see every
    // sender gone.
    tx.reset();
    std::vector<int> next(3, 0);
    int count = 0;
    while (auto msg = rx.recv()) {
        EXPECT_EQ(msg->second, next[msg->first]++);
        ++count;
    }
    EXPECT_EQ(count, 600);  // recv ended only after every sender was gone
    for (auto& t : producers) EXPECT_TRUE(t.wait().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneEvenWhileWaitingForRoom) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1).has_value());
    std::atomic<bool> entered{false};
    // entered only shows the task has started; the test assumes send has reached the full-queue
    // wait before close.
    auto blocked = spawn([&entered, tx = tx]() mutable {
        entered = true;
        return tx.send(2);  // waits: the queue is full
    });
    while (!entered) std::this_thread::yield();
    rx.close();
    auto result = blocked.wait();
    ASSERT_TRUE(result.has_value());
    // wait's result is the task's; the inner one is the send's, which failed.
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(tx.send(3).has_value());
    EXPECT_FALSE(tx.is_open());
}

TEST(Channel, ReceiveEndsWhenNoSenderWasEverKeptAndQueueIsEmpty) {
    auto [tx, rx] = make_channel<int>(2);
    ASSERT_TRUE(tx.send(7).has_value());
    tx.reset();
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Task, AnEscapedExceptionIsSeenByWhoeverWaits) {
    auto ok = spawn([] { return 5; });
    auto bad = spawn([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(ok.wait().value(), 5);
    auto failed = bad.wait();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "task failed: boom");
}
