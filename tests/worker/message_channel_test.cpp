#include "worker/message_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/latch.hpp"
#include "support/poll.hpp"

namespace kestravel {
namespace {

// Destroys a channel end now instead of at the end of the scope.
template <class End>
void drop(End& end) {
    const End gone = std::move(end);
}

TEST(MessageChannelOrder, ValuesArriveInSendOrderAndOutliveTheSender) {
    auto [tx, rx] = make_message_channel<int>();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(tx.send(i));
    }
    drop(tx);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rx.receive(), i);
    }
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(MessageChannelOrder, ConcurrentProducersLoseNothingAndKeepTheirOwnOrder) {
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    auto [tx, rx] = make_message_channel<std::pair<int, int>>();
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, sender = tx] {
            for (int i = 0; i < per_producer; ++i) {
                EXPECT_TRUE(sender.send({p, i}));
            }
        });
    }
    drop(tx);
    // The loop ends only when every producer's copy of the sender is gone.
    std::vector<int> next(producers, 0);
    while (std::optional<std::pair<int, int>> value = rx.receive()) {
        const auto [producer, sequence] = *value;
        ASSERT_EQ(sequence, next[static_cast<std::size_t>(producer)]) << "producer " << producer;
        ++next[static_cast<std::size_t>(producer)];
    }
    EXPECT_EQ(next, std::vector<int>(producers, per_producer));
}

TEST(MessageChannelClosing, TryReceiveTellsEmptyFromClosed) {
    auto [tx, rx] = make_message_channel<int>();
    MessageSender<int> second = tx;
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::empty));
    ASSERT_TRUE(second.send(7));
    drop(second);
    EXPECT_EQ(rx.try_receive(), 7);
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::empty)) << "one sender is still alive";
    drop(tx);
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::closed));
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(MessageChannelClosing, BlockedReceiveWakesForAValueAndForTheLastSenderLeaving) {
    auto [tx, rx] = make_message_channel<int>();
    std::optional<int> first;
    std::optional<int> second{-1};
    test::Latch got_first(1);
    std::jthread receiver([&, &receiving = rx] {
        first = receiving.receive();
        got_first.count_down();
        second = receiving.receive();
    });
    ASSERT_TRUE(tx.send(5));
    // The receiver is about to block again, so only the last sender's leaving can wake it.
    got_first.wait();
    drop(tx);
    receiver.join();
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, std::nullopt);
}

TEST(MessageChannelSenders, OnlyLiveSendersKeepTheChannelOpen) {
    auto [tx, rx] = make_message_channel<int>();
    auto [other_tx, other_rx] = make_message_channel<int>();
    MessageSender<int> moved = std::move(tx);
    drop(tx);
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::empty)) << "a moved-from sender closed the channel";
    const auto from_moved = tx.send(1);
    ASSERT_FALSE(from_moved);
    EXPECT_EQ(from_moved.error().value, 1);

    MessageSender<int> copy = moved;
    MessageSender<int> reassigned = copy;
    reassigned = other_tx;
    drop(other_tx);
    EXPECT_EQ(other_rx.try_receive(), std::unexpected(TryReceiveError::empty))
        << "a copy-assigned share was not counted";
    copy = std::move(reassigned);
    drop(reassigned);
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::empty)) << "one sender is still alive";
    drop(moved);
    EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::closed)) << "an overwritten share was not released";
    EXPECT_EQ(other_rx.try_receive(), std::unexpected(TryReceiveError::empty)) << "a move-assigned share was lost";
    drop(copy);
    EXPECT_EQ(other_rx.try_receive(), std::unexpected(TryReceiveError::closed));
}

TEST(MessageChannelReceiverGone, SendHandsTheValueBack) {
    auto [tx, rx] = make_message_channel<std::unique_ptr<int>>();
    drop(rx);
    const auto sent = tx.send(std::make_unique<int>(42));
    ASSERT_FALSE(sent);
    ASSERT_NE(sent.error().value, nullptr);
    EXPECT_EQ(*sent.error().value, 42);
}

TEST(MessageChannelReceiverGone, QueuedValuesAreDropped) {
    const auto value = std::make_shared<int>(1);
    auto [tx, rx] = make_message_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(value));
    ASSERT_TRUE(tx.send(value));
    drop(rx);
    EXPECT_EQ(value.use_count(), 1);
}

TEST(MessageChannelReceiverGone, MovedFromReceiverDoesNotClose) {
    auto [tx, rx] = make_message_channel<int>();
    MessageReceiver<int> moved = std::move(rx);
    drop(rx);
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(moved.try_receive(), 3);
    drop(moved);
    EXPECT_FALSE(tx.send(4));
}

// Where a background wait_closed is: started, then returned.
struct BackgroundWait {
    std::atomic<bool> started = false;
    std::atomic<bool> returned = false;
};

// Returns once `sender.wait_closed()` has been called on a detached thread, so that a wait that never returns fails
// the test at its deadline instead of hanging it.
std::shared_ptr<BackgroundWait> wait_closed_in_background(MessageSender<int> sender) {
    auto wait = std::make_shared<BackgroundWait>();
    std::thread([wait, sender = std::move(sender)] {
        wait->started = true;
        sender.wait_closed();
        wait->returned = true;
    }).detach();
    EXPECT_TRUE(test::poll_until([&] { return wait->started.load(); }, std::chrono::seconds(30)));
    return wait;
}

TEST(MessageChannelReceiverGone, WaitClosedReturnsOnlyOnceTheReceiverIsGone) {
    using namespace std::chrono_literals;
    auto [tx, rx] = make_message_channel<int>();
    const auto wait = wait_closed_in_background(tx);
    // The wait has begun with the receiver alive; a wait that does not block returns within microseconds of it, so
    // a quarter of a second without a return is the state this names (nothing can signal "blocked" from inside).
    EXPECT_FALSE(test::poll_until([&] { return wait->returned.load(); }, 250ms)) << "returned while the receiver lives";
    drop(rx);
    EXPECT_TRUE(test::poll_until([&] { return wait->returned.load(); }, 30s))
        << "still waiting once the receiver is gone";
    EXPECT_FALSE(tx.send(1));
}

TEST(MessageChannelReceiverGone, WaitClosedReturnsWhenTheReceiverWasGoneBeforeTheWait) {
    using namespace std::chrono_literals;
    auto [tx, rx] = make_message_channel<int>();
    drop(rx);
    const auto wait = wait_closed_in_background(tx);
    EXPECT_TRUE(test::poll_until([&] { return wait->returned.load(); }, 30s));
}

}  // namespace
}  // namespace kestravel
