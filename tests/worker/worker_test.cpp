#include "worker/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/latch.hpp"

namespace kestravel {
namespace {

using Path = std::filesystem::path;

// A literal in the system's own encoding of file names: UTF-16 on Windows, bytes elsewhere.
#ifdef _WIN32
#define NATIVE(text) L"" text
#else
#define NATIVE(text) text
#endif

const Result<void> converted{};
const Result<void> conversion_failure = std::unexpected(ConversionError{{}, "fake failure", {}});

std::size_t pool_threads() {
    return std::max(1U, std::thread::hardware_concurrency());
}

// A result reduced to its exact path bytes and flag, so that results can be compared as a sorted list.
using Outcome = std::pair<Path::string_type, bool>;

std::vector<Outcome> sorted_outcomes(const std::vector<ConversionResult>& results) {
    std::vector<Outcome> outcomes;
    for (const ConversionResult& result : results) {
        outcomes.emplace_back(result.path.native(), result.failed);
    }
    std::ranges::sort(outcomes);
    return outcomes;
}

// Owns the entry point's side of a running worker: the request sender, the result receiver and `running`.
class WorkerTest : public ::testing::Test {
protected:
    void TearDown() override { finish(); }

    void start(Converter convert) {
        auto [request_sender, request_receiver] = make_message_channel<Path>();
        auto [result_sender, result_receiver] = make_message_channel<ConversionResult>();
        requests_.emplace(std::move(request_sender));
        results_.emplace(std::move(result_receiver));
        done_ = start_worker(std::move(request_receiver), std::move(result_sender), running_, std::move(convert));
    }

    void send(const Path& path) { ASSERT_TRUE(requests_->send(path)) << "the worker dropped its receiver"; }

    std::vector<ConversionResult> receive(std::size_t count) {
        std::vector<ConversionResult> received;
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<ConversionResult> result = results_->receive();
            if (!result) {
                ADD_FAILURE() << "the result channel closed after " << i << " of " << count << " results";
                break;
            }
            received.push_back(std::move(*result));
        }
        return received;
    }

    // Ends the worker the way the entry point does and waits until nothing of it runs any more.
    void finish() {
        running_->store(false);
        requests_.reset();
        if (done_.valid()) {
            done_.wait();
        }
    }

    // After finish: the worker and every job have released their result senders and no result is left over.
    void expect_no_further_result() { EXPECT_EQ(results_->try_receive(), std::unexpected(TryReceiveError::closed)); }

    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    std::optional<MessageSender<Path>> requests_;
    std::optional<MessageReceiver<ConversionResult>> results_;
    WorkerDone done_;
};

TEST_F(WorkerTest, EveryRequestYieldsOneResultWithItsExactPathAndOutcome) {
    const std::map<Path::string_type, bool> fails = {
        {NATIVE(""), true},
        {NATIVE("run.tsv"), false},
        {NATIVE("relative/dir/run.tsv"), false},
        {NATIVE("./a/../b.tsv"), true},
        {NATIVE("/absolute/run.tsv"), false},
        {NATIVE("folder/"), true},
        {NATIVE("with space/\xc3\xa9t\xc3\xa9.tsv"), false},
        {NATIVE("//double//slash.tsv"), false},
        {NATIVE("C:\\windows\\run.tsv"), true},
#ifdef _WIN32
        {L"\xd800 lone surrogate", false},
#else
        {"\xff\xfe not utf-8", false},
#endif
    };
    start([&fails](const Path& path) {
        const auto found = fails.find(path.native());
        if (found == fails.end()) {
            ADD_FAILURE() << "converter got a path that was never sent: " << path;
            return conversion_failure;
        }
        return found->second ? conversion_failure : converted;
    });
    std::vector<Outcome> expected;
    for (const auto& [path, failed] : fails) {
        send(Path(path));
        expected.emplace_back(path, failed);
    }

    EXPECT_EQ(sorted_outcomes(receive(fails.size())), expected);
    finish();
    expect_no_further_result();
}

TEST_F(WorkerTest, SamePathTwiceIsConvertedAndReportedTwice) {
    std::atomic<int> calls = 0;
    start([&calls](const Path&) {
        ++calls;
        return converted;
    });
    send("twice.tsv");
    send("twice.tsv");

    const std::vector<ConversionResult> results = receive(2);
    EXPECT_EQ(results, std::vector<ConversionResult>(2, {"twice.tsv", false}));
    finish();
    EXPECT_EQ(calls, 2);
}

TEST_F(WorkerTest, ExceptionsFromTheConverterBecomeFailedResultsAndTheWorkerGoesOn) {
    start([](const Path& path) -> Result<void> {
        if (path == "runtime_error") {
            throw std::runtime_error("conversion broke");
        }
        if (path == "bad_alloc") {
            throw std::bad_alloc();
        }
        if (path == "int") {
            throw 42;
        }
        return converted;
    });
    // More throwing jobs than pool threads, so a pool thread lost to an exception would show.
    std::vector<Outcome> expected;
    for (std::size_t round = 0; round <= pool_threads(); ++round) {
        for (const char* thrower : {"runtime_error", "bad_alloc", "int"}) {
            send(thrower);
            expected.emplace_back(Path(thrower).native(), true);
        }
    }
    send("fine.tsv");
    expected.emplace_back(Path("fine.tsv").native(), false);
    std::ranges::sort(expected);

    EXPECT_EQ(sorted_outcomes(receive(expected.size())), expected);
}

TEST_F(WorkerTest, ResultsForAReceiverThatIsGoneAreDroppedSilently) {
    constexpr int files = 8;
    test::Latch all_converted(files);
    std::atomic<int> calls = 0;
    start([&](const Path&) {
        ++calls;
        all_converted.count_down();
        return converted;
    });
    results_.reset();
    for (int i = 0; i < files; ++i) {
        send("file" + std::to_string(i));
    }
    all_converted.wait();
    finish();
    EXPECT_EQ(calls, files);
}

TEST_F(WorkerTest, ConversionsRunInParallelOnEveryPoolThread) {
    const std::size_t threads = pool_threads();
    if (threads < 2) {
        GTEST_SKIP() << "one logical processor: conversions cannot overlap";
    }
    // Each conversion waits until all of them have started, so this only finishes if they run at the same time; it
    // also shows that the worker's own loop does not take up a pool thread.
    test::Latch all_started(static_cast<std::ptrdiff_t>(threads));
    start([&all_started](const Path&) {
        all_started.arrive_and_wait();
        return converted;
    });
    for (std::size_t i = 0; i < threads; ++i) {
        send("file" + std::to_string(i));
    }
    EXPECT_EQ(receive(threads).size(), threads);
}

TEST_F(WorkerTest, EndingLetsRunningConversionsFinishAndDropsQueuedOnes) {
    const std::size_t threads = pool_threads();
    test::Latch all_running(static_cast<std::ptrdiff_t>(threads));
    test::Latch release(1);
    std::atomic<bool> queued_started = false;
    start([&](const Path& path) {
        if (path == "queued") {
            queued_started = true;
            return converted;
        }
        all_running.count_down();
        release.wait();
        return converted;
    });
    std::vector<Outcome> expected;
    for (std::size_t i = 0; i < threads; ++i) {
        send("running" + std::to_string(i));
        expected.emplace_back(Path("running" + std::to_string(i)).native(), false);
    }
    // In the order sorted_outcomes gives: "running10" comes before "running2" on a machine with more than ten.
    std::ranges::sort(expected);
    all_running.wait();

    // Every pool thread is busy, so "queued" can only wait in the pool's queue (or, if the worker sees `running`
    // cleared first, in the request channel); the receiver going away means the pool has been stopped.
    const MessageSender<Path> watcher = *requests_;
    running_->store(false);
    // Refused when the worker saw `running` cleared before receiving again; the outcome is the same either way.
    static_cast<void>(requests_->send("queued"));
    watcher.wait_closed();
    release.count_down();
    done_.wait();

    EXPECT_FALSE(queued_started);
    std::ranges::sort(expected);  // "running10" comes before "running2" on a machine with more than ten threads
    std::vector<ConversionResult> finished;
    while (auto result = results_->try_receive()) {
        finished.push_back(std::move(*result));
    }
    EXPECT_EQ(sorted_outcomes(finished), expected);
    expect_no_further_result();
}

enum class EndOrder { clear_running_first, close_requests_first };

class WorkerEnding : public WorkerTest, public ::testing::WithParamInterface<EndOrder> {};

TEST_P(WorkerEnding, EndsOnceRunningIsClearedAndTheRequestChannelIsClosed) {
    start([](const Path&) { return converted; });
    send("before-the-end.tsv");
    EXPECT_EQ(receive(1), std::vector<ConversionResult>(1, {"before-the-end.tsv", false}));
    if (GetParam() == EndOrder::clear_running_first) {
        running_->store(false);
        requests_.reset();
    } else {
        requests_.reset();
        running_->store(false);
    }
    done_.wait();
    expect_no_further_result();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, WorkerEnding,
                         ::testing::Values(EndOrder::clear_running_first, EndOrder::close_requests_first));

}  // namespace
}  // namespace kestravel
