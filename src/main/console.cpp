#include "main/console.hpp"

#include <string>
#include <string_view>

#include "main/texts.hpp"
#include "telemetry/error.hpp"

namespace kestravel {
namespace {

// Returns the banner console mode prints before the results: the title, the credits, the plugin note and an empty
// line.
std::string console_banner() {
    std::string_view credits = texts::credits;
    credits.remove_suffix(credits.size() - credits.find_last_not_of(' ') - 1);
    return std::string(texts::application_title) + "\n" + texts::plugin_name + std::string(credits) + "\n" +
           texts::plugin_note + "\n\n";
}

}  // namespace

int run_console(const std::vector<std::filesystem::path>& files, MessageSender<std::filesystem::path>& requests,
                MessageReceiver<ConversionResult>& results, std::FILE* out) {
    bool output_lost = !write_text(out, console_banner());
    for (const std::filesystem::path& file : files) {
        if (!requests.send(file)) {
            fatal_stop(texts::send_failed);
        }
    }
    bool any_failed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto result = results.receive();
        // A result that never came is a file that was not converted: not a success.
        any_failed = any_failed || !result || result->failed;
        const std::string line = !result ? std::string(texts::background_failed)
                                         : path_text(result->path) + (result->failed ? " [FAILED]" : " [OK]");
        output_lost = !write_text(out, line + "\n") || output_lost;
    }
    if (any_failed) {
        return exit_status::file_failed;
    }
    return output_lost ? exit_status::output_lost : 0;
}

}  // namespace kestravel
