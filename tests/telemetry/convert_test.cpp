#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "support/cells.hpp"
#include "support/files.hpp"
#include "support/telemetry_text.hpp"
#include "telemetry/convert.hpp"

namespace kestravel {
namespace {

using test::TempDir;
using Names = std::set<std::string>;

TEST(OutputPath, NamesOutputsAfterTheInput) {
    struct Case {
        const char* input;
        std::uint64_t number;
        std::uint64_t runs;
        const char* output;
    };
    const Case cases[] = {
        {"stage1.tsv", 1, 1, "stage1.ld"},
        {"stage1.tsv", 1, 3, "stage1.run1.ld"},
        {"stage1.tsv", 3, 3, "stage1.run3.ld"},
        {"rally.day2.tsv", 1, 1, "rally.day2.ld"},
        {"rally.day2.tsv", 2, 2, "rally.day2.run2.ld"},
        {"telemetry", 1, 1, "telemetry.ld"},
        {"telemetry", 2, 2, "telemetry.run2.ld"},
        {".tsv", 1, 1, ".tsv.ld"},
        {"dir.v2/stage", 1, 1, "dir.v2/stage.ld"},
        {"/data/logs/stage1.tsv", 12, 12, "/data/logs/stage1.run12.ld"},
        {"x.ld", 1, 1, "x.ld"},
    };
    for (const Case& c : cases) {
        const auto output = output_path(c.input, c.number, c.runs);
        ASSERT_TRUE(output.has_value()) << c.input;
        EXPECT_EQ(output->generic_string(), c.output) << c.input;
    }
    for (const char* unnamed : {"", "logs/", "..", "."}) {
        EXPECT_FALSE(output_path(unnamed, 1, 1).has_value()) << unnamed;
    }
}

// A small telemetry text with the given step values and one speed value per row.
std::string telemetry(const std::vector<std::string>& steps, const std::vector<std::string>& speeds) {
    std::vector<std::vector<std::string>> rows{{"totalSteps", "speed", "gear", "car"}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        rows.push_back({steps[i], speeds[i], "1", "Fabia"});
    }
    return test::tsv(rows);
}

TEST(ConvertFile, WritesOneLogPerRunBesideTheInput) {
    TempDir dir;
    test::write_file(dir / "one.tsv", telemetry({"6", "12", "18"}, {"1", "2", "3"}));
    test::write_file(dir / "three.tsv", telemetry({"6", "12", "6", "3", "12"}, {"1", "2", "3", "4", "5"}));

    ASSERT_TRUE(convert_file(dir / "one.tsv").has_value());
    ASSERT_TRUE(convert_file(dir / "three.tsv").has_value());
    EXPECT_EQ(dir.entries(),
              (Names{"one.tsv", "one.ld", "three.tsv", "three.run1.ld", "three.run2.ld", "three.run3.ld"}));
    // 2 channels: speed (4-byte samples) and gear (2-byte samples).
    EXPECT_EQ(std::filesystem::file_size(dir / "one.ld"), 2916U + 2 * 124 + 3 * 6);
    EXPECT_EQ(std::filesystem::file_size(dir / "three.run1.ld"), 2916U + 2 * 124 + 2 * 6);
    EXPECT_EQ(std::filesystem::file_size(dir / "three.run2.ld"), 2916U + 2 * 124 + 1 * 6);
}

TEST(ConvertFile, ReplacesEarlierOutputsWithIdenticalBytes) {
    TempDir dir;
    test::write_file(dir / "s.tsv", telemetry({"6", "12"}, {"1.5", "-inf"}));
    ASSERT_TRUE(convert_file(dir / "s.tsv").has_value());
    const std::string first = test::read_file(dir / "s.ld");
    test::write_file(dir / "s.ld", "an older file");
    ASSERT_TRUE(convert_file(dir / "s.tsv").has_value());
    EXPECT_EQ(test::read_file(dir / "s.ld"), first);
    EXPECT_EQ(dir.entries(), (Names{"s.tsv", "s.ld"}));
}

TEST(ConvertFile, KeepsEarlierRunsWhenALaterRunFails) {
    TempDir dir;
    test::write_file(dir / "r.tsv", telemetry({"6", "12", "6", "12", "6"}, {"1", "2", "3", "bad", "5"}));
    const auto result = convert_file(dir / "r.tsv");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, messages::parse_float);
    EXPECT_EQ(dir.entries(), (Names{"r.tsv", "r.run1.ld"}));
}

// Returns the logs that converting `text` as "stage.tsv" writes, by name, and the failure's message under "failed".
std::map<std::string, std::string> logs_of(std::string_view text) {
    TempDir dir;
    test::write_file(dir / "stage.tsv", text);
    std::map<std::string, std::string> logs;
    if (const auto converted = convert_file(dir / "stage.tsv"); !converted) {
        logs["failed"] = converted.error().message;
    }
    for (const std::string& name : dir.entries()) {
        if (name != "stage.tsv") {
            logs[name] = test::read_file(dir / name);
        }
    }
    return logs;
}

// A recording cut at any byte of its last two lines converts: a last line cut before its last cell, inside a character
// or inside a last number so that it no longer reads, is left out, and the file gives the logs of the same file
// without that line; a last line with every cell is kept, its last cell as far as it goes.
TEST(ConvertFile, ARecordingCutShortConvertsWhatItHolds) {
    const std::vector<std::string> lines = {
        "totalSteps\tcar\tspeed\tutcSystemTime\tgear\tstage\tLF.temperature\n",
        "6\t\xC5\xA0koda\t10.5\t2024-05-01 10:08:28.530\t1\tHarju\t1e-3\n",
        "12\t\xC5\xA0koda\t11.25\t2024-05-01 10:08:28.538\t2\tHarju\t-2.5e+2\n",
        "6\t\xC5\xA0koda\t304.917\t2024-05-01 10:12:45.501\t3\tP\xC3\xA4\xC3\xA4sk\xC3\xBCla\t-3.125e-05\n",
        "12\t\xC5\xA0koda\t305.5\t2024-05-01 10:12:45.509\t4\tP\xC3\xA4\xC3\xA4sk\xC3\xBCla\t-4.5e-06\n",
    };
    std::string whole;
    std::vector<std::size_t> line_starts;
    for (const std::string& line : lines) {
        line_starts.push_back(whole.size());
        whole += line;
    }
    for (std::size_t cut = line_starts[lines.size() - 2] + 1; cut < whole.size(); ++cut) {
        const std::string text = whole.substr(0, cut);
        const std::size_t last_start = text.rfind('\n') + 1;
        if (last_start == text.size()) {
            continue;  // a cut at a line's end leaves whole lines
        }
        const std::string_view last = std::string_view(text).substr(last_start);
        const std::size_t cells = static_cast<std::size_t>(std::ranges::count(last, '\t')) + (last.back() != '\t');
        const bool inside_character = (static_cast<unsigned char>(whole[cut]) & 0xC0U) == 0x80;
        // A last float cell cut so that it no longer reads ("-3.125e-") is a cut too.
        const bool last_unread = cells == 7 && !test::parse_cell<float>(last.substr(last.rfind('\t') + 1));
        const bool left_out = cells < 7 || inside_character || last_unread;
        // The same file without its cut line; or, where that line is kept, the same line ended by a line feed.
        const std::string expected = left_out ? text.substr(0, last_start) : text + "\n";
        EXPECT_EQ(logs_of(text), logs_of(expected)) << "cut at byte " << cut << ": \"" << last << "\"";
        if (left_out) {
            EXPECT_FALSE(logs_of(text).contains("failed")) << "cut at byte " << cut;
        }
    }
}

// A row that leaves a column the conversion reads without its cell, with a row after it, fails the file before any log
// is written: after it, that column's cells would stand beside other lines' cells. A last line without a line feed
// is left out only where it was cut short; a whole one is kept and judged like any other.
TEST(ConvertFile, ShortRowsFailAndOnlyCutLinesAreLeftOut) {
    struct Case {
        const char* what;
        std::string text;
        const char* failure;  // nullptr when it converts
        std::string same_as;  // what it converts like, when it does
    };
    const std::string two_runs = "totalSteps\tspeed\tgear\n6\t1\t1\n12\t2\t1\n6\t3\t1\n";
    const Case cases[] = {
        {"a short row before totalSteps", "speed\ttotalSteps\tgear\n1\t6\t1\n2\n3\t12\t1\n", messages::short_row, ""},
        {"a short row in a later run, after totalSteps", two_runs + "12\t4\n18\t5\t1\n", messages::short_row, ""},
        {"an empty line does not end the short row's file", two_runs + "12\n\n18\t5\t1\n", messages::short_row, ""},
        {"a short row missing only an unread column", "totalSteps\tspeed\tnote\n6\t1\tx\n12\t2\n18\t3\tz\n", nullptr,
         "totalSteps\tspeed\tnote\n6\t1\tx\n12\t2\tx\n18\t3\tz\n"},
        {"a short last row before totalSteps", "speed\ttotalSteps\n1\t6\n2\t12\n3\n", nullptr,
         "speed\ttotalSteps\n1\t6\n2\t12\n"},
        {"a whole last row under a name no row reaches", "totalSteps\tspeed\textra\n6\t1\n12\t2", nullptr,
         "totalSteps\tspeed\textra\n6\t1\n12\t2\n"},
        {"a last cell that no cut makes", "totalSteps\tspeed\n6\t1\n12\tgarbage", messages::parse_float, ""},
        {"a last cell cut inside its exponent", "totalSteps\tspeed\n6\t1\n12\t1.5e-", nullptr,
         "totalSteps\tspeed\n6\t1\n"},
        {"a last cell cut inside a word", "totalSteps\tspeed\n6\t1\n12\t-in", nullptr, "totalSteps\tspeed\n6\t1\n"},
        {"a last line cut before its line feed", "totalSteps\tspeed\r\n6\t1\r\n12\t2.5\r", nullptr,
         "totalSteps\tspeed\r\n6\t1\r\n"},
        {"a last line with fewer cells than the one before", "totalSteps\tspeed\textra\n6\t1\tx\n12\t2", nullptr,
         "totalSteps\tspeed\textra\n6\t1\tx\n"},
    };
    for (const Case& c : cases) {
        const auto logs = logs_of(c.text);
        if (c.failure != nullptr) {
            EXPECT_EQ(logs, (std::map<std::string, std::string>{{"failed", c.failure}})) << c.what;
        } else {
            EXPECT_FALSE(logs.contains("failed")) << c.what << ": " << logs.begin()->second;
            EXPECT_EQ(logs, logs_of(c.same_as)) << c.what;
        }
    }
}

TEST(ConvertFile, WritesNothingForAFileThatFailsBeforeTheRuns) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", messages::invalid_file},
        {"no steps column", "speed\n1\n", messages::no_steps_column},
        {"no catalogue column", "totalSteps\tother\n6\t1\n", messages::no_channels},
        {"not UTF-8", "totalSteps\tspeed\n6\t\xFF\n", messages::not_utf8},
        {"speed column ends inside the run", "totalSteps\tgear\tspeed\n6\t1\t1\n12\t1\n", messages::short_column},
        {"gear out of range", "totalSteps\tgear\n6\t40000\n", messages::parse_int16},
        {"gear not an integer", "totalSteps\tgear\n6\t1.0\n", messages::parse_int16},
        {"brake temperature with a point", "totalSteps\tLF.brakeDiskTemp\n6\t350.5\n", messages::parse_int32},
    };
    for (const Case& c : cases) {
        TempDir dir;
        test::write_file(dir / "f.tsv", c.text);
        const auto result = convert_file(dir / "f.tsv");
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().message, c.message) << c.what;
        EXPECT_EQ(dir.entries(), (Names{"f.tsv"})) << c.what;
    }
}

TEST(ConvertFile, NeverReplacesItsOwnInput) {
    TempDir dir;
    const std::string text = telemetry({"6", "12"}, {"1", "2"});
    for (const char* name : {"x.ld", "x.run1.ld"}) {
        test::write_file(dir / name, text);
        const auto result = convert_file(dir / name);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().message, messages::output_is_input);
        EXPECT_EQ(test::read_file(dir / name), text) << name;
    }
    // A second link to the same input is caught as well.
    test::write_file(dir / "y.tsv", text);
#ifdef _WIN32
    std::filesystem::create_hard_link(dir / "y.tsv", dir / "y.ld");  // MinGW's library makes no symbolic links
#else
    std::filesystem::create_symlink(dir / "y.tsv", dir / "y.ld");
#endif
    EXPECT_FALSE(convert_file(dir / "y.tsv").has_value());
    EXPECT_EQ(test::read_file(dir / "y.tsv"), text);
    EXPECT_EQ(dir.entries(), (Names{"x.ld", "x.run1.ld", "y.tsv", "y.ld"}));
}

TEST(ConvertFile, AFailedWriteLeavesNoTemporaryFileAndTheOldOutputAlone) {
    TempDir dir;
    test::write_file(dir / "a.tsv", telemetry({"6", "3"}, {"1", "2"}));
    test::write_file(dir / "a.run1.ld", "older");
    std::filesystem::create_directory(dir / "a.run2.ld");  // the name is taken by a folder
    const auto result = convert_file(dir / "a.tsv");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_kind, test::folder_as_file_error());
    EXPECT_EQ(dir.entries(), (Names{"a.tsv", "a.run1.ld", "a.run2.ld"}));
    EXPECT_NE(test::read_file(dir / "a.run1.ld"), "older");  // run 1 was written before run 2 failed
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a.run2.ld"));
}

TEST(ConvertFile, ReportsAMissingInputOrAFolder) {
    TempDir dir;
    const auto missing = convert_file(dir / "missing.tsv");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_kind, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(convert_file(dir.path()).has_value());
    EXPECT_FALSE(convert_file("").has_value());
    EXPECT_TRUE(dir.entries().empty());
}

#ifndef _WIN32
// Returns the outcome of converting `path`, or nothing when the conversion has not ended within `deadline`; a
// conversion that hangs is left behind on its own thread.
std::optional<Result<void>> convert_within(const std::filesystem::path& path, std::chrono::seconds deadline) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> outcome = promise->get_future();
    std::thread([promise, path] { promise->set_value(convert_file(path)); }).detach();
    if (outcome.wait_for(deadline) != std::future_status::ready) {
        return std::nullopt;
    }
    return outcome.get();
}

// Makes a listening Unix socket at `path`; returns its descriptor, or -1.
int bind_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd < 0 || name.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    name.copy(address.sun_path, name.size());
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? fd : -1;
}

TEST(ConvertFile, RefusesAtOnceWhatIsNotARegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.tsv").c_str(), 0600), 0);
    const int socket = bind_socket(dir / "socket.tsv");
    ASSERT_GE(socket, 0);
    // A telemetry file held open: through its descriptor's link it would be read, and its log put beside the link.
    test::write_file(dir / "held.tsv", "totalSteps\tspeed\n6\t1.5\n");
    const int held = ::open((dir / "held.tsv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A folder held open: a file reached through its descriptor's link is in whatever folder that number names in
    // the process that opens the path.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(held), dir / "link.tsv");
    const std::string thread_fd =
        "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/fd/" + std::to_string(held);
    struct Case {
        std::filesystem::path path;
        std::error_code error;
    };
    const std::error_code not_a_file = make_error_code(ConversionErrc::other);
    const Case cases[] = {
        {dir / "pipe.tsv", not_a_file},  // no writer: a blocking open would wait for ever
        {dir / "socket.tsv", not_a_file},
        {"/dev/null", not_a_file},
        {"/dev/zero", not_a_file},  // would never end
        {"/proc/self/fd/" + std::to_string(held), not_a_file},
        {"/dev/fd/" + std::to_string(held), not_a_file},
        {"/dev/stdin", not_a_file},
        {"/proc/thread-self/fd/" + std::to_string(held), not_a_file},
        {thread_fd, not_a_file},
        {"/proc/self/root/proc/thread-self/fd/" + std::to_string(held), not_a_file},
        {"/proc/self/root/dev/fd/" + std::to_string(held), not_a_file},
        {dir / "link.tsv", not_a_file},  // an ordinary link to a descriptor's link
        {"/proc/self/fd/" + std::to_string(folder) + "/held.tsv", not_a_file},
        {dir.path(), std::make_error_code(std::errc::is_a_directory)},
    };
    for (const Case& c : cases) {
        const auto outcome = convert_within(c.path, std::chrono::seconds(20));
        ASSERT_TRUE(outcome.has_value()) << c.path << " is still being opened";
        ASSERT_FALSE(outcome->has_value()) << c.path;
        EXPECT_EQ(outcome->error().error_kind, c.error) << c.path << ": " << outcome->error().message;
        if (c.error == not_a_file) {
            EXPECT_EQ(outcome->error().message, messages::not_a_file) << c.path;
        }
    }
    ::close(held);
    ::close(folder);
    ::close(socket);
    EXPECT_EQ(dir.entries(), (Names{"held.tsv", "link.tsv", "pipe.tsv", "socket.tsv"}));
}

// The other links of /proc lead to a real folder (a process's working folder and root) on the way to a real file:
// such a path converts, its log beside the file, as it would through the folder's own path.
TEST(ConvertFile, FollowsTheLinksOfProcThatLeadToAFolder) {
    TempDir dir;
    test::write_file(dir / "stage.tsv", "totalSteps\tspeed\n6\t1.5\n12\t2.5\n");
    ASSERT_TRUE(convert_file(dir / "stage.tsv").has_value());
    const std::string log = test::read_file(dir / "stage.ld");
    std::filesystem::remove(dir / "stage.ld");
    const std::string here = std::filesystem::relative(dir / "stage.tsv").string();
    const std::string absolute = (dir / "stage.tsv").string();
    const std::string process = "/proc/" + std::to_string(::getpid());
    std::filesystem::create_symlink("/proc/self/root" + absolute, dir / "via.tsv");
    const struct {
        std::string path;
        const char* log;  // its name in the folder
    } cases[] = {
        {"/proc/self/cwd/" + here, "stage.ld"},
        {"/proc/self/root" + absolute, "stage.ld"},
        {process + "/cwd/" + here, "stage.ld"},
        {process + "/root" + absolute, "stage.ld"},
        {"/proc/thread-self/root" + absolute, "stage.ld"},
        {"/proc/self/root/proc/self/cwd/" + here, "stage.ld"},
        {(dir / "via.tsv").string(), "via.ld"},  // an ordinary link to such a path: the log goes beside the link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto converted = convert_file(c.path);
        ASSERT_TRUE(converted.has_value()) << converted.error().message;
        EXPECT_EQ(test::read_file(dir / c.log), log);
        EXPECT_EQ(dir.entries(), (Names{"stage.tsv", "via.tsv", c.log}));
        std::filesystem::remove(dir / c.log);
    }
}
#endif

}  // namespace
}  // namespace kestravel
