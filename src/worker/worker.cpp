#include "worker/worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// ThreadSanitizer does not model the fences asio adds around handler calls; the pool's queue is guarded by a mutex,
// which already orders a job's data, so the fences are left out where they would only produce warnings.
#if defined(__SANITIZE_THREAD__) && !defined(ASIO_DISABLE_FENCED_BLOCK)
#define ASIO_DISABLE_FENCED_BLOCK
#endif
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace kestravel {
namespace {

using Path = std::filesystem::path;

// The fatal stop's message when the worker's threads cannot start.
constexpr const char* thread_start_failed = "Could not start the background threads";

// Returns whether converting `path` failed; an exception escaping the converter counts as a failure, because the
// front ends wait for exactly one result per request.
bool conversion_failed(const Converter& convert, const Path& path) noexcept {
    try {
        return !convert(path).has_value();
    } catch (...) {
        return true;
    }
}

// Sends one result, dropping it when the front end no longer listens; never throws, so no pool thread is lost.
void report(const MessageSender<ConversionResult>& results, Path path, bool failed) noexcept {
    try {
        // A failed send means the receiver is gone: the front end has ended and wants no more results.
        static_cast<void>(results.send(ConversionResult{std::move(path), failed}));
    } catch (...) {
        // Queueing the result needed memory that is not there; nothing else can carry it.
    }
}

// Converts one file on a pool thread and reports it; the path is moved into the result rather than copied, since the
// converter only reads it and an allocation after a conversion could fail.
void run_job(const Converter& convert, const MessageSender<ConversionResult>& results, Path path) noexcept {
    const bool failed = conversion_failed(convert, path);
    report(results, std::move(path), failed);
}

// Queues one conversion on the pool without waiting for it; a request that cannot be queued is reported as failed
// so that it still yields its one result.
void dispatch(asio::thread_pool& pool, const std::shared_ptr<const Converter>& convert,
              const MessageSender<ConversionResult>& results, Path path) noexcept {
    try {
        asio::post(pool, [convert, results, job_path = path]() mutable noexcept {
            run_job(*convert, results, std::move(job_path));
        });
    } catch (...) {
        report(results, std::move(path), true);
    }
}

// Returns the number of pool threads: one per logical processor, and one when that number is unknown.
std::size_t pool_size() noexcept {
    return std::max(1U, std::thread::hardware_concurrency());
}

// Returns the threads that work for `pool` until it stops, one per logical processor; a thread that cannot start is a
// fatal stop, made while the threads already started still run, since destroying a running std::thread aborts.
std::vector<std::thread> start_pool_threads(asio::thread_pool& pool) noexcept {
    // Counted once: the count is read from the system (/sys on Linux) at each call.
    const std::size_t count = pool_size();
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([&pool] { pool.attach(); });
        }
    } catch (...) {
        fatal_stop(thread_start_failed);
    }
    return threads;
}

// Starts the pool's threads, dispatches requests until a check of `running` finds it cleared, then lets running jobs
// finish, drops queued ones and makes `done` ready; never throws.
void worker_loop(MessageReceiver<Path> requests, MessageSender<ConversionResult> results,
                 std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<const Converter> convert,
                 std::unique_ptr<asio::thread_pool> pool, std::promise<void> done) noexcept {
    std::vector<std::thread> pool_threads = start_pool_threads(*pool);
    while (running->load(std::memory_order_acquire)) {
        std::optional<Path> request = requests.receive();
        if (!request) {
            // Every request sender is gone but `running` is not cleared yet: a short nap instead of a hot spin keeps a
            // processor free for the conversions until the entry point clears it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        dispatch(*pool, convert, results, std::move(*request));
    }
    // Stopping first means no queued job starts from here on, and releasing the receiver before the join tells
    // senders at once that nothing more will be converted.
    pool->stop();
    running.reset();
    { const MessageReceiver<Path> released = std::move(requests); }
    for (std::thread& thread : pool_threads) {
        thread.join();
    }
    // Destroying the pool drops the queued jobs together with their result senders.
    pool.reset();
    convert.reset();
    { const MessageSender<ConversionResult> released = std::move(results); }
    done.set_value();
}

}  // namespace

WorkerDone start_worker(MessageReceiver<Path> requests, MessageSender<ConversionResult> results,
                        std::shared_ptr<std::atomic<bool>> running, Converter convert) {
    // The pool gets threads of its own making (start_pool_threads), not ones it starts itself: a pool whose thread
    // fails to start would wait for the threads it already has while the failure unwinds, and never end.
    auto pool = std::make_unique<asio::thread_pool>(0);
    std::promise<void> done;
    WorkerDone finished = done.get_future().share();
    try {
        std::thread(worker_loop, std::move(requests), std::move(results), std::move(running),
                    std::make_shared<const Converter>(std::move(convert)), std::move(pool), std::move(done))
            .detach();
    } catch (const std::system_error&) {
        // Without threads nothing can be converted.
        fatal_stop(thread_start_failed);
    }
    return finished;
}

}  // namespace kestravel
