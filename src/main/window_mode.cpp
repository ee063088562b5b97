#include "main/window_mode.hpp"

#include <optional>
#include <string>
#include <utility>

#include "main/converter_app.hpp"
#include "main/icon.hpp"
#include "main/platform.hpp"
#include "main/texts.hpp"
#include "main/window_shell.hpp"

namespace kestravel {

int run_window_mode(MessageSender<std::filesystem::path> requests, MessageReceiver<ConversionResult> results,
                    std::atomic<bool>& running, const WorkerDone& done) {
    platform::hide_console();
    const IconPixels icon = builtin_icon();
    std::optional<ConverterApp> app(std::in_place, std::move(requests), std::move(results));
    const std::expected<void, std::string> shown = run_window(texts::application_title, icon, *app);
    if (!shown) {
        platform::report_error(("Kestravel could not open its window: " + shown.error()).c_str());
    }
    // `running` is cleared before the app lets go of the requests, so the worker, woken by their closing, starts
    // nothing that is still queued; conversions already running finish and leave no partial file behind.
    running.store(false);
    app.reset();
    done.wait();
    return shown ? 0 : 1;
}

}  // namespace kestravel
