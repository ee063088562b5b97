#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "main/arguments.hpp"
#include "main/console.hpp"
#include "main/interrupts.hpp"
#include "main/window_mode.hpp"
#include "telemetry/convert.hpp"
#include "worker/message_channel.hpp"
#include "worker/worker.hpp"

int main(int argc, char** argv) {
    using namespace kestravel;
    prepare_standard_streams();
    handle_interrupts();
    auto [request_sender, request_receiver] = make_message_channel<std::filesystem::path>();
    auto [result_sender, result_receiver] = make_message_channel<ConversionResult>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    const WorkerDone done = start_worker(std::move(request_receiver), std::move(result_sender), running, convert_file);

    const std::vector<std::filesystem::path> files = program_arguments(argc, argv);
    if (files.empty()) {
        return run_window_mode(std::move(request_sender), std::move(result_receiver), *running, done);
    }
    const int status = run_console(files, request_sender, result_receiver, stdout);
    running->store(false);
    // Closing the requests wakes the worker to see `running` cleared; every result has arrived, so its end is immediate
    // and no thread outlives main.
    { const auto closing = std::move(request_sender); }
    done.wait();
    return status;
}
