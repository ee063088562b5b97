#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestravel_version.hpp"
#include "main/console.hpp"

namespace kestravel {
namespace {

// Returns what run_console printed and its status, answering the requests with `answer`.
template <typename Answer>
std::pair<std::string, int> run(const std::vector<std::filesystem::path>& files, Answer answer) {
    auto [request_sender, request_receiver] = make_channel<std::filesystem::path>();
    auto [result_sender, result_receiver] = make_channel<ConversionResult>();
    std::thread worker([&, requests = std::move(request_receiver), results = std::move(result_sender)]() mutable {
        answer(requests, std::move(results));
    });
    std::FILE* out = std::tmpfile();
    const int status = run_console(files, request_sender, result_receiver, out);
    worker.join();
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    const std::size_t got = std::fread(text.data(), 1, text.size(), out);
    text.resize(got);
    std::fclose(out);
    return {text, status};
}

const std::string banner = "Kestravel v" KESTRAVEL_VERSION
                           "\nNGP physics plugin by WorkerBee, converter by the Kestravel developers\n"
                           "Designed to be used with RallySimFans plugin\n\n";

TEST(RunConsole, PrintsResultsInArrivalOrder) {
    const auto [out, status] = run({"a", "b", "c"}, [](auto& requests, Sender<ConversionResult> results) {
        std::vector<std::filesystem::path> paths;
        for (int i = 0; i < 3; ++i) {
            paths.push_back(*requests.receive());
        }
        (void)results.send({paths[2], false});
        (void)results.send({paths[0], true});
        (void)results.send({paths[1], false});
    });
    EXPECT_EQ(out, banner + "c [OK]\na [FAILED]\nb [OK]\n");
    EXPECT_EQ(status, 1);
}

// Results that can no longer arrive are reported once each, and the run is not a success.
TEST(RunConsole, ReportsAWorkerThatIsGone) {
    const auto [out, status] = run({"a", "b", "c"}, [](auto& requests, Sender<ConversionResult> results) {
        const auto first = *requests.receive();
        (void)requests.receive();
        (void)requests.receive();
        (void)results.send({first, false});
    });
    EXPECT_EQ(out, banner + "a [OK]\nBackground thread failed.\nBackground thread failed.\n");
    EXPECT_EQ(status, 1);
}

#ifdef _WIN32
// A Windows file name need not be valid UTF-16; its line is printed all the same.
TEST(RunConsole, PrintsANameThatIsNotValidUnicode) {
    const auto [out, status] = run({std::filesystem::path(L"a\xD800"
                                                          L"b.tsv")},
                                   [](auto& requests, Sender<ConversionResult> results) {
                                       (void)results.send({*requests.receive(), false});
                                   });
    EXPECT_EQ(out, banner +
                       "a\xEF\xBF\xBD"
                       "b.tsv [OK]\n");
    EXPECT_EQ(status, 0);
}
#endif

}  // namespace
}  // namespace kestravel
