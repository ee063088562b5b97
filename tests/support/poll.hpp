#pragma once

// The one way tests wait for something that happens on its own time: ask again and again until it holds or a
// deadline passes. Portable, so that the Windows tests wait the same way.

#include <chrono>
#include <thread>

namespace kestravel::test {

using Clock = std::chrono::steady_clock;

// Returns whether `done` came to hold before `limit` passed, asking again every `interval` and calling `between`
// before each pause (to prod what is watched, as the window tests move the pointer so that the window draws).
template <class Condition, class Between>
bool poll_until(Condition&& done, std::chrono::nanoseconds limit, std::chrono::nanoseconds interval,
                Between&& between) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) {
            return true;
        }
        between();
        std::this_thread::sleep_for(interval);
    }
    return done();
}

// Returns whether `done` came to hold before `limit` passed, asking again every `interval`.
template <class Condition>
bool poll_until(Condition&& done, std::chrono::nanoseconds limit,
                std::chrono::nanoseconds interval = std::chrono::milliseconds(2)) {
    return poll_until(done, limit, interval, [] {});
}

}  // namespace kestravel::test
