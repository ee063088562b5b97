#include "main/converter_app.hpp"

#include <iterator>
#include <utility>

#include "main/texts.hpp"
#include "telemetry/error.hpp"

namespace kestravel {

namespace {
constexpr const char* drop_prompt = "Drop NGP telemetry .tsv file to convert";
}  // namespace

std::string status_text(std::uint64_t pending_count, bool batch_failed) {
    if (pending_count > 0) {
        return "Converting " + std::to_string(pending_count) + " files...";
    }
    if (batch_failed) {
        return std::string(drop_prompt) + "\n\nInvalid file";
    }
    return drop_prompt;
}

ConverterApp::ConverterApp(MessageSender<std::filesystem::path> requests, MessageReceiver<ConversionResult> results)
    : request_sender(std::move(requests)), result_receiver(std::move(results)) {}

std::string ConverterApp::update(FrameInput input) {
    const bool was_idle = pending_count == 0 && dropped_files.empty();
    // Files are handed over from the back, so a new drop goes in front of the files still waiting: they are sent
    // first, and each drop's own files still go from its last entry backwards.
    dropped_files.insert(dropped_files.begin(), std::make_move_iterator(input.dropped_files.begin()),
                         std::make_move_iterator(input.dropped_files.end()));
    std::string status = status_text(pending_count, batch_failed);

    if (!dropped_files.empty()) {
        // Only the first hand-over after an idle spell starts a batch: later files of the same drop may find the
        // count at zero too, when a result came back within the frame that sent its file.
        if (was_idle) {
            batch_failed = false;
        }
        ++pending_count;
        std::filesystem::path path = std::move(dropped_files.back());
        dropped_files.pop_back();
        if (!request_sender.send(std::move(path))) {
            fatal_stop(texts::send_failed);
        }
    }

    if (auto result = result_receiver.try_receive()) {
        batch_failed = batch_failed || result->failed;
        // Every result answers one sent file, so the count is above zero here; the check only keeps a stray result
        // from wrapping it round.
        if (pending_count > 0) {
            --pending_count;
        }
    }
    return status;
}

}  // namespace kestravel
