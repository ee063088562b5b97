// The checker against the converter, both the real programs, over thousands of generated awkward files: random
// cells, faults anywhere, several runs, CRLF, short and empty rows. For every file they must agree on OK or FAILED
// and on the logs the converter writes before a failure. KESTRAVEL_CHECK_SEED picks another set of files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestravel {
namespace {

namespace fs = std::filesystem;

constexpr int FILE_COUNT = 3000;
// The files go to the programs in batches, so that no command line grows too long.
constexpr std::size_t BATCH = 500;

// Returns a random awkward telemetry file: mostly well-formed, with faults of every kind the reader, the runs and
// the channels meet, each rare, so that files fail at every step and many convert.
std::string awkward_file(std::mt19937_64& random) {
    const auto chance = [&](int per_mille) { return static_cast<int>(random() % 1000) < per_mille; };
    const auto pick = [&](const std::vector<std::string>& options) { return options[random() % options.size()]; };
    std::vector<std::string> names{"totalSteps", "car",          "stage",    "utcSystemTime",    "speed",
                                   "gear",       "LF.brakeWear", "raceTime", "notInTheCatalogue"};
    std::shuffle(names.begin(), names.end(), random);
    names.resize(3 + random() % names.size());
    if (names.size() > 9) {
        names.resize(9);
    }
    if (chance(950) && std::ranges::find(names, "totalSteps") == names.end()) {
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(random() % names.size()), "totalSteps");
    }
    if (chance(50)) {
        names.push_back(names.front());  // a name twice: the leftmost counts
    }
    const bool crlf = chance(300);
    const std::string end = crlf ? "\r\n" : "\n";
    std::string text;
    if (chance(20)) {
        text += "\xEF\xBB\xBF";  // a byte-order mark
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += i == 0 ? "" : "\t";
        text += names[i];
    }
    if (chance(10)) {
        text += "\tcaf\xE9";
    }
    text += end;
    const std::uint64_t rows = random() % 40;
    std::uint64_t step = chance(20) ? 0 : 1 + random() % 8;
    for (std::uint64_t row = 0; row < rows; ++row) {
        if (chance(20)) {
            text += end;  // an empty line
        }
        std::size_t cells = names.size();
        if (chance(8)) {
            cells = random() % names.size();  // a short row
        } else if (chance(3)) {
            cells += 1 + random() % 2;  // a row too wide
        }
        if (chance(80)) {
            step = 1 + random() % 8;  // a fall of the counter starts a run
        } else {
            step += 6;
        }
        for (std::size_t i = 0; i < cells; ++i) {
            const std::string& name = i < names.size() ? names[i] : "extra";
            std::string cell;
            if (name == "totalSteps") {
                cell = chance(4) ? pick({"", "1.5", "-6", "+7", "x", "18446744073709551616"}) : std::to_string(step);
            } else if (name == "car" || name == "stage") {
                cell = pick({"Skoda", "", "Ford Fiesta", "\xC3\xA9tape"});
            } else if (name == "utcSystemTime") {
                cell =
                    chance(10) ? pick({"noon", "2024-05", "", "2024-05-01 10:00:00 extra"}) : "2024-05-01 10:08:28.5";
            } else if (name == "gear" || name == "LF.brakeWear") {
                cell = chance(6) ? pick({"1.0", "", "40000", "3000000000", "+3", "-1", "x"})
                                 : std::to_string(random() % 6);
            } else {
                cell = chance(8) ? pick({"12,5", "", " 1.0", "inf", "NaN", "1e3", "0x10", "-", "1e400"})
                                 : std::to_string(random() % 1000) + "." + std::to_string(random() % 100);
            }
            if (chance(2)) {
                cell += "\xFF";  // not UTF-8
            }
            text += i == 0 ? "" : "\t";
            text += cell;
        }
        if (chance(30)) {
            text += "\t";  // a trailing tab
        }
        if (row + 1 < rows || !chance(200)) {
            text += end;
        }
    }
    if (chance(10)) {
        text.clear();
    }
    return text;
}

// What a checker block says of one file: its verdict and the logs it names (all of them when OK, those written
// before the failure otherwise).
struct Told {
    bool ok = false;
    std::set<std::string> logs;
};

// Returns the checker's verdicts by path from its output; a path it did not tell is missing.
std::map<std::string, Told> told(const std::string& out) {
    std::map<std::string, Told> verdicts;
    std::istringstream lines(out);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(": OK") || line.ends_with(": FAILED")) {
            const bool ok = line.ends_with(": OK");
            current = line.substr(0, line.size() - (ok ? 4 : 8));
            verdicts[current].ok = ok;
        } else if (line.starts_with("    log ") && !current.empty()) {
            verdicts[current].logs.insert(line.substr(8, line.find(" (") - 8));
        }
    }
    return verdicts;
}

TEST(CheckAgreement, TheCheckerSaysWhatTheConverterDoes) {
    const char* seed_text = std::getenv("KESTRAVEL_CHECK_SEED");
    const std::uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : 24;
    std::mt19937_64 random(seed);
    test::TempDir dir;
    std::vector<std::string> names;
    // Short rows and last lines that end without a line feed, cut or whole, in a later run too.
    const std::string two_runs = "totalSteps\tspeed\tgear\n6\t1\t1\n12\t2\t1\n6\t3\t1\n";
    for (const std::string& text :
         {std::string("speed\ttotalSteps\tgear\n1\t6\t1\n2\n3\t12\t1\n"), two_runs + "12\t4\n18\t5\t1\n",
          two_runs + "12\t4\n", std::string("totalSteps\tspeed\tnote\n6\t1\tx\n12\t2\n18\t3\tz\n"),
          std::string("totalSteps\tspeed\textra\n6\t1\n12\t2"), two_runs + "12\tgarbage", two_runs + "12\t1.5e-",
          two_runs + "12\t4"}) {
        names.push_back(std::string("c").append(std::to_string(names.size())).append(".tsv"));
        test::write_file(dir / names.back(), text);
    }
    for (int i = 0; i < FILE_COUNT; ++i) {
        names.push_back(std::string("f").append(std::to_string(i)).append(".tsv"));
        test::write_file(dir / names.back(), awkward_file(random));
    }
    int failed = 0;
    int with_logs_before = 0;
    for (std::size_t first = 0; first < names.size(); first += BATCH) {
        const std::vector<std::string> batch(
            names.begin() + static_cast<std::ptrdiff_t>(first),
            names.begin() + static_cast<std::ptrdiff_t>(std::min(first + BATCH, names.size())));
        const test::Ended converted = test::run_program(KESTRAVEL_EXE, batch, dir.path());
        const test::Ended checked = test::run_program(KESTRAVEL_CHECK_EXE, batch, dir.path());
        ASSERT_FALSE(converted.timed_out || checked.timed_out);
        EXPECT_EQ(checked.status, converted.status) << "seed " << seed;
        const auto verdicts = told(checked.out);
        // The logs by the input they came from: NAME.ld or NAME.runN.ld for NAME.tsv.
        std::map<std::string, std::set<std::string>> logs;
        for (const std::string& entry : test::entries(dir.path())) {
            if (entry.ends_with(".ld")) {
                logs[entry.substr(0, entry.find('.')) + ".tsv"].insert(entry);
            }
        }
        for (const std::string& name : batch) {
            const std::set<std::string> written = logs[name];
            const std::string line = '\n' + name;
            const bool converter_ok = converted.out.find(line + " [OK]\n") != std::string::npos;
            const bool converter_failed = converted.out.find(line + " [FAILED]\n") != std::string::npos;
            ASSERT_NE(converter_ok, converter_failed) << name << " seed " << seed;
            ASSERT_TRUE(verdicts.contains(name)) << name << " seed " << seed;
            const Told& verdict = verdicts.at(name);
            EXPECT_EQ(verdict.ok, converter_ok) << name << " seed " << seed << "\n" << test::read_file(dir / name);
            EXPECT_EQ(verdict.logs, written) << name << " seed " << seed << "\n" << test::read_file(dir / name);
            failed += converter_failed ? 1 : 0;
            with_logs_before += converter_failed && !written.empty() ? 1 : 0;
        }
    }
    // The files must exercise both verdicts and failures after written logs, or the agreement says little.
    EXPECT_GT(failed, FILE_COUNT / 5);
    EXPECT_LT(failed, FILE_COUNT * 4 / 5);
    EXPECT_GT(with_logs_before, FILE_COUNT / 50);
}

// A file rewritten in place at its own size while it is read (an editor saving over it) would be read as a mix of its
// versions: the converter fails it and writes nothing, and the checker, on the same road, says why. The preloaded fault
// makes the change after the first read, where a real writer would only race the reading.
TEST(CheckAgreement, AFileRewrittenWhileItIsReadFailsInBoth) {
#if defined(KESTRAVEL_SANITIZED)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizers' runtime";
#endif
    // Two versions of one size whose lines differ only in a speed's digits, each longer than one read of the reader.
    std::string first = "totalSteps\tspeed\tgear\n";
    std::string second = first;
    for (int row = 1; row <= 200000; ++row) {
        first += std::to_string(row) + "\t11.25\t1\n";
        second += std::to_string(row) + "\t22.25\t1\n";
    }
    ASSERT_EQ(first.size(), second.size());
    ASSERT_GT(first.size(), std::size_t{2} << 20);
    const struct {
        const char* program;
        const char* fault;
        const char* told;  // a part of the standard output
        int status;
    } cases[] = {
        {KESTRAVEL_EXE, "rewrite_while_read", "\nstage.tsv [FAILED]\n", 1},
        {KESTRAVEL_CHECK_EXE, "rewrite_while_read", "stage.tsv: FAILED\n  Reason: The file changed while it was read",
         1},
        {KESTRAVEL_EXE, "none", "\nstage.tsv [OK]\n", 0},
        {KESTRAVEL_CHECK_EXE, "none", "stage.tsv: OK\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " with the fault " + c.fault);
        test::TempDir dir;
        test::write_file(dir / "stage.tsv", first);
        test::write_file(dir / "other.tsv", second);
        const test::Ended ended = test::Child(c.program, {"stage.tsv"}, dir.path(),
                                              {{"LD_PRELOAD", FILE_SYSTEM_FAULTS_LIBRARY},
                                               {"KESTRAVEL_TEST_FAULT", c.fault},
                                               {"KESTRAVEL_TEST_REWRITE_WITH", (dir / "other.tsv").string()}})
                                      .wait(std::chrono::minutes(2));
        ASSERT_FALSE(ended.timed_out);
        EXPECT_EQ(ended.status, c.status) << ended.out << ended.err;
        EXPECT_NE(ended.out.find(c.told), std::string::npos) << ended.out;
        EXPECT_EQ(test::read_file(dir / "stage.tsv"), c.status == 0 ? first : second) << "the fault did not act";
        std::set<std::string> expected{"other.tsv", "stage.tsv"};
        if (c.status == 0 && std::string(c.program) == KESTRAVEL_EXE) {
            expected.insert("stage.ld");
        }
        EXPECT_EQ(test::entries(dir.path()), expected);
    }
}

}  // namespace
}  // namespace kestravel
