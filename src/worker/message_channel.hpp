#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestravel {

// Why a send failed: the receiver is gone or the sender was moved from; carries the unsent value back.
template <class T>
struct SendError {
    T value;
};

// Why `try_receive` returned no value.
enum class TryReceiveError {
    empty,   // no value is queued, but a sender may still send one
    closed,  // no value is queued and every sender is gone
};

namespace detail {

// What the two ends of one channel share; every field is guarded by `mutex`.
template <class T>
struct MessageChannelState {
    std::mutex mutex;
    // Separate from `receiver_gone` so that a sender in wait_closed can never take the receiver's wake-up.
    std::condition_variable value_or_closed;
    std::condition_variable receiver_gone;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class MessageSender;
template <class T>
class MessageReceiver;

// Returns the two ends of a new unbounded first-in-first-out channel; throws std::bad_alloc when out of memory.
template <class T>
std::pair<MessageSender<T>, MessageReceiver<T>> make_message_channel();

// A sending end; copies send into the same channel, which stays open for the receiver until the last copy is gone.
template <class T>
class MessageSender {
public:
    MessageSender(const MessageSender& other) : state_(other.state_) {
        if (state_) {
            const std::scoped_lock lock(state_->mutex);
            ++state_->senders;
        }
    }

    // A moved-from sender no longer counts as a sender, so it neither keeps the channel open nor closes it.
    MessageSender(MessageSender&& other) noexcept : state_(std::move(other.state_)) {}

    MessageSender& operator=(const MessageSender& other) {
        MessageSender(other).swap(*this);
        return *this;
    }

    MessageSender& operator=(MessageSender&& other) noexcept {
        MessageSender(std::move(other)).swap(*this);
        return *this;
    }

    ~MessageSender() { release(); }

    void swap(MessageSender& other) noexcept { state_.swap(other.state_); }

    // Queues `value` without blocking; fails with the value handed back when the receiver is gone or this sender was
    // moved from, and throws std::bad_alloc when out of memory.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
        if (!state_) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        {
            const std::scoped_lock lock(state_->mutex);
            if (!state_->receiver_alive) {
                return std::unexpected(SendError<T>{std::move(value)});
            }
            state_->queue.push_back(std::move(value));
        }
        state_->value_or_closed.notify_one();
        return {};
    }

    // Blocks until the receiver is gone, or returns at once for a moved-from sender; never fails.
    void wait_closed() const {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        state_->receiver_gone.wait(lock, [this] { return !state_->receiver_alive; });
    }

private:
    template <class U>
    friend std::pair<MessageSender<U>, MessageReceiver<U>> make_message_channel();

    explicit MessageSender(std::shared_ptr<detail::MessageChannelState<T>> state) noexcept : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) {
            return;
        }
        bool last = false;
        {
            const std::scoped_lock lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->value_or_closed.notify_one();
        }
        state_.reset();
    }

    std::shared_ptr<detail::MessageChannelState<T>> state_;
};

// The only receiving end; destroying it makes every later send fail and drops the values still queued.
template <class T>
class MessageReceiver {
public:
    MessageReceiver(const MessageReceiver&) = delete;
    MessageReceiver& operator=(const MessageReceiver&) = delete;

    MessageReceiver(MessageReceiver&& other) noexcept : state_(std::move(other.state_)) {}

    MessageReceiver& operator=(MessageReceiver&& other) noexcept {
        MessageReceiver(std::move(other)).swap(*this);
        return *this;
    }

    ~MessageReceiver() { release(); }

    void swap(MessageReceiver& other) noexcept { state_.swap(other.state_); }

    // Blocks until a value arrives and returns it; returns nothing once the queue is empty and every sender is gone,
    // or for a moved-from receiver.
    std::optional<T> receive() {
        if (!state_) {
            return std::nullopt;
        }
        std::unique_lock lock(state_->mutex);
        state_->value_or_closed.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Returns the next value without blocking, or why there is none; a moved-from receiver reports closed.
    std::expected<T, TryReceiveError> try_receive() {
        if (!state_) {
            return std::unexpected(TryReceiveError::closed);
        }
        const std::scoped_lock lock(state_->mutex);
        if (std::optional<T> value = pop_locked()) {
            return std::move(*value);
        }
        return std::unexpected(state_->senders == 0 ? TryReceiveError::closed : TryReceiveError::empty);
    }

private:
    template <class U>
    friend std::pair<MessageSender<U>, MessageReceiver<U>> make_message_channel();

    explicit MessageReceiver(std::shared_ptr<detail::MessageChannelState<T>> state) noexcept
        : state_(std::move(state)) {}

    // Returns the front value or nothing when the queue is empty; the caller must hold the mutex.
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    void release() noexcept {
        if (!state_) {
            return;
        }
        {
            const std::scoped_lock lock(state_->mutex);
            state_->receiver_alive = false;
        }
        state_->receiver_gone.notify_all();
        // No sender touches the queue once the receiver is marked gone, so it is cleared unlocked and a queued value
        // whose destructor uses this channel cannot deadlock.
        state_->queue.clear();
        state_.reset();
    }

    std::shared_ptr<detail::MessageChannelState<T>> state_;
};

template <class T>
std::pair<MessageSender<T>, MessageReceiver<T>> make_message_channel() {
    auto state = std::make_shared<detail::MessageChannelState<T>>();
    return {MessageSender<T>(state), MessageReceiver<T>(std::move(state))};
}

}  // namespace kestravel
