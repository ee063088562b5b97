#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "telemetry/error.hpp"
#include "worker/message_channel.hpp"

namespace kestravel {

// The outcome of one request: the requested path, byte for byte, and whether its conversion failed.
struct ConversionResult {
    std::filesystem::path path;
    bool failed;

    friend bool operator==(const ConversionResult&, const ConversionResult&) = default;
};

// Converts one file; may be called for several files at once from different threads.
using Converter = std::function<Result<void>(const std::filesystem::path&)>;

// Becomes ready once the worker has ended: conversions that were running have finished, queued ones were dropped,
// and the worker and its jobs hold no result sender any more.
using WorkerDone = std::shared_future<void>;

// Starts converting each request on a pool of one thread per logical processor, one result per request (failed also
// when `convert` throws), and returns at once a handle that is ready once `running` was cleared and every request
// sender released; a thread that cannot start is a fatal stop.
WorkerDone start_worker(MessageReceiver<std::filesystem::path> requests, MessageSender<ConversionResult> results,
                        std::shared_ptr<std::atomic<bool>> running, Converter convert);

}  // namespace kestravel
