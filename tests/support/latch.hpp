#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestravel::test {

// A single-use countdown like std::latch, on a mutex and a condition variable: MinGW's GCC 12 builds std::latch on an
// atomic wait that can miss its wake-up and then blocks for ever.
class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Counts down by one and wakes the waiters once the count reaches zero; never fails.
    void count_down() {
        bool opened = false;
        {
            const std::scoped_lock lock(mutex_);
            opened = --count_ == 0;
        }
        if (opened) {
            opened_.notify_all();
        }
    }

    // Returns once the count has reached zero; never fails.
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return count_ <= 0; });
    }

    // Counts down by one, then returns once the count has reached zero; never fails.
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::ptrdiff_t count_;
};

}  // namespace kestravel::test
