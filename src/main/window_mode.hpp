#pragma once

#include <atomic>
#include <filesystem>

#include "worker/message_channel.hpp"
#include "worker/worker.hpp"

namespace kestravel {

// Runs the drop window on the given channel ends until the user closes it, then clears `running`, lets the
// conversions under way finish and returns 0; returns 1 after explaining on the standard error stream when the
// window cannot be created. A built-in icon that does not decode is a fatal stop.
int run_window_mode(MessageSender<std::filesystem::path> requests, MessageReceiver<ConversionResult> results,
                    std::atomic<bool>& running, const WorkerDone& done);

}  // namespace kestravel
