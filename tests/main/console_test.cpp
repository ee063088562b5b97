#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/telemetry_text.hpp"

namespace kestravel {
namespace {

using test::TempDir;
using Names = std::set<std::string>;

const std::string banner =
    "Kestravel v0.6\n"
    "NGP physics plugin by WorkerBee, converter by the Kestravel developers\n"
    "Designed to be used with RallySimFans plugin\n"
    "\n";

test::Ended kestravel(const std::vector<std::string>& args, const TempDir& dir) {
    return test::run_program(KESTRAVEL_EXE, args, dir.path());
}

// Returns the result lines after the banner, sorted: they come in completion order.
std::vector<std::string> result_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out.substr(std::min(out.size(), banner.size())));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::ranges::sort(lines);
    return lines;
}

const std::string good = test::tsv({{"totalSteps", "speed", "car"}, {"6", "1.5", "Fabia"}, {"12", "2.5", "Fabia"}});
const std::string two_runs = test::tsv({{"totalSteps", "speed"}, {"6", "1"}, {"12", "2"}, {"6", "3"}});

TEST(Console, ConvertsEveryFileAndReportsEachOnce) {
    TempDir dir;
    test::write_file(dir / "a.tsv", good);
    test::write_file(dir / "b.tsv", two_runs);
    std::filesystem::create_directory(dir / "sub");
    test::write_file(dir / "sub" / "c", good);
    const auto run = kestravel({"a.tsv", "b.tsv", "sub/c", "a.tsv"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(banner)) << run.out;
    EXPECT_EQ(result_lines(run.out),
              (std::vector<std::string>{"a.tsv [OK]", "a.tsv [OK]", "b.tsv [OK]", "sub/c [OK]"}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.entries(), (Names{"a.tsv", "a.ld", "b.tsv", "b.run1.ld", "b.run2.ld", "sub"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "c.ld"));
}

TEST(Console, ReportsFailuresAndGoesOn) {
    TempDir dir;
    test::write_file(dir / "a.tsv", good);
    test::write_file(dir / "bad.tsv", "no telemetry here\n");
    std::filesystem::create_directory(dir / "folder");
    const auto run = kestravel({"./a.tsv", "bad.tsv", "missing.tsv", "folder", ""}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with(banner));
    EXPECT_EQ(result_lines(run.out), (std::vector<std::string>{" [FAILED]", "./a.tsv [OK]", "bad.tsv [FAILED]",
                                                               "folder [FAILED]", "missing.tsv [FAILED]"}));
    EXPECT_EQ(dir.entries(), (Names{"a.tsv", "a.ld", "bad.tsv", "folder"}));
}

TEST(Console, PrintsPathsExactlyAsGiven) {
    TempDir dir;
    const std::string name = "\xC3\xA9tape 1 \xE2\x80\x94 run.tsv";
    test::write_file(dir / name, good);
    const auto absolute = (dir / name).string();
    const auto run = kestravel({name, absolute, "../" + dir.path().filename().string() + "/" + name}, dir);
    EXPECT_EQ(run.status, 0);
    const auto lines = result_lines(run.out);
    EXPECT_EQ(std::ranges::count(lines, name + " [OK]"), 1);
    EXPECT_EQ(std::ranges::count(lines, absolute + " [OK]"), 1);
    EXPECT_EQ(std::ranges::count(lines, "../" + dir.path().filename().string() + "/" + name + " [OK]"), 1);
}

TEST(Console, NeverLeavesTemporaryFilesWhenOutputsCannotBeWritten) {
    TempDir dir;
    test::write_file(dir / "a.tsv", two_runs);
    std::filesystem::create_directory(dir / "a.run2.ld");
    const auto run = kestravel({"a.tsv"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(result_lines(run.out), (std::vector<std::string>{"a.tsv [FAILED]"}));
    EXPECT_EQ(dir.entries(), (Names{"a.tsv", "a.run1.ld", "a.run2.ld"}));
}

// Many conversions of the same input at once must each leave complete files.
TEST(Console, ConcurrentConversionsOfOneInputLeaveCompleteFiles) {
    TempDir dir;
    std::vector<std::vector<std::string>> rows{{"totalSteps", "speed", "gear"}};
    for (int i = 1; i <= 20000; ++i) {
        rows.push_back({std::to_string(6 * i), std::to_string(i) + ".5", "3"});
    }
    test::write_file(dir / "big.tsv", test::tsv(rows));
    const std::vector<std::string> args(8, "big.tsv");
    const auto run = kestravel(args, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(result_lines(run.out), std::vector<std::string>(8, "big.tsv [OK]"));
    EXPECT_EQ(dir.entries(), (Names{"big.tsv", "big.ld"}));
    EXPECT_EQ(std::filesystem::file_size(dir / "big.ld"), 2916U + 2 * 124 + 20000 * 6);
}

}  // namespace
}  // namespace kestravel
