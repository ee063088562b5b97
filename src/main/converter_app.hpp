#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "worker/message_channel.hpp"
#include "worker/worker.hpp"

namespace kestravel {

// What the window shell gathered since the last frame.
struct FrameInput {
    // Paths of the files dropped onto the window, in the order the shell listed them; empty when nothing was dropped.
    std::vector<std::filesystem::path> dropped_files;
};

// Returns the status text for the given state: the converting text while any result is outstanding, else the drop
// prompt, followed by "Invalid file" when a file of the batch that ended failed; never fails beyond std::bad_alloc.
std::string status_text(std::uint64_t pending_count, bool batch_failed);

// The drop window's state, owned and used by the UI thread only; drawing is done by the caller from what `update`
// returns.
struct ConverterApp {
    // Files dropped onto the window and not yet handed to the worker; handed over from the back, so the newest drop is
    // at the front.
    std::vector<std::filesystem::path> dropped_files;
    MessageSender<std::filesystem::path> request_sender;
    MessageReceiver<ConversionResult> result_receiver;
    // Files sent to the worker whose result has not been read yet.
    std::uint64_t pending_count = 0;
    // Whether any file of the current batch failed, or of the last one once it has ended. A batch is the files handed
    // over from the moment the window is idle (nothing waits, nothing converts) until it is idle again; a batch that
    // ends with a good file must still show that an earlier one failed.
    bool batch_failed = false;

    ConverterApp(MessageSender<std::filesystem::path> requests, MessageReceiver<ConversionResult> results);

    // Runs one frame's state changes and returns the status text to show for it, chosen from the state as it stood
    // before this frame: queues a new drop after the files still waiting, sends at most one file (starting a new
    // batch when the window was idle) and reads at most one result without blocking. A file that cannot be sent is a
    // fatal stop, since the worker keeps its request channel open for as long as the window exists.
    std::string update(FrameInput input);
};

}  // namespace kestravel
