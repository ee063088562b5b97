#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestravel_version.hpp"
#include "main/console.hpp"
#include "main/texts.hpp"
#include "support/files.hpp"

namespace kestravel {
namespace {

// Returns what run_console printed and its status, answering the requests with `answer`.
template <typename Answer>
std::pair<std::string, int> run(const std::vector<std::filesystem::path>& files, Answer answer) {
    auto [request_sender, request_receiver] = make_message_channel<std::filesystem::path>();
    auto [result_sender, result_receiver] = make_message_channel<ConversionResult>();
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

const std::string banner =
    "Kestravel v0.6\n"
    "NGP physics plugin by WorkerBee, converter by the Kestravel developers\n"
    "Designed to be used with RallySimFans plugin\n\n";

// The banner's first line and the window's title are one fixed text; a release may add a part to its number (0.6.1),
// shown in the package's name, but never another major or minor number than the title's.
TEST(ApplicationTitle, IsFixedAndAgreesWithTheReleasesNumber) {
    EXPECT_STREQ(texts::application_title, "Kestravel v0.6");
    EXPECT_EQ(std::strlen(texts::application_title), 14U);
    const std::string_view release = KESTRAVEL_VERSION;
    EXPECT_TRUE(release == "0.6" || release.starts_with("0.6.")) << release;
}

TEST(RunConsole, PrintsResultsInArrivalOrder) {
    const auto [out, status] = run({"a", "b", "c"}, [](auto& requests, MessageSender<ConversionResult> results) {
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

// An output that takes no line costs no result: every one is still awaited, and the status tells what was lost.
TEST(RunConsole, AnOutputThatFailsStillAwaitsEveryResult) {
    struct Case {
        std::vector<bool> failures;
        int status;
    };
    const std::vector<Case> cases{{{false, false}, exit_status::output_lost},
                                  {{false, true}, exit_status::file_failed}};
    for (const Case& c : cases) {
        auto [request_sender, request_receiver] = make_message_channel<std::filesystem::path>();
        auto [result_sender, result_receiver] = make_message_channel<ConversionResult>();
        std::vector<std::filesystem::path> files;
        for (std::size_t index = 0; index < c.failures.size(); ++index) {
            files.push_back(std::to_string(index));
            ASSERT_TRUE(result_sender.send({files.back(), c.failures[index]}));
        }
        // A stream opened for reading refuses every write, as a pipe whose reader has gone does.
        const test::TempDir dir;
        test::write_file(dir / "out", "");
        std::FILE* out = std::fopen((dir / "out").string().c_str(), "rb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(run_console(files, request_sender, result_receiver, out), c.status);
        std::fclose(out);
        // Every result was taken off the channel.
        EXPECT_EQ(result_receiver.try_receive().error(), TryReceiveError::empty);
    }
}

// Results that can no longer arrive are reported once each, and the run is not a success.
TEST(RunConsole, ReportsAWorkerThatIsGone) {
    const auto [out, status] = run({"a", "b", "c"}, [](auto& requests, MessageSender<ConversionResult> results) {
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
                                   [](auto& requests, MessageSender<ConversionResult> results) {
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
