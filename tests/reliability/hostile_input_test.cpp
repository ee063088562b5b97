// Huge and odd inputs given to the real program: each must end with exactly one result line, the outcome the
// reference's rules give, sound logs and no temporary file, within a memory bound proportional to the input.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>

#include "motec/catalogue.hpp"
#include "reliability/program.hpp"

namespace kestravel::reliability {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// An odd input, whether the reference's rules let it convert, and how many logs it then gives.
struct HostileInput {
    const char* name;
    std::function<std::string()> make;
    bool converts;
    std::size_t logs;  // how many logs a conversion writes
};

// Names a case in test listings, rather than dumping its bytes.
void PrintTo(const HostileInput& input, std::ostream* out) {
    *out << input.name;
}

// Returns `size` bytes drawn from `alphabet` (any byte when it is empty), seeded by the size.
std::string random_bytes(std::size_t size, std::string_view alphabet) {
    std::mt19937_64 random(size);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.empty() ? 255 : alphabet.size() - 1);
    std::string text(size, '\0');
    for (char& c : text) {
        c = alphabet.empty() ? static_cast<char>(pick(random)) : alphabet[pick(random)];
    }
    return text;
}

// Returns `piece` `count` times over.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

const HostileInput hostile_inputs[] = {
    {"RandomBytes", [] { return random_bytes(8 * MiB, ""); }, false, 0},
    {"RandomTelemetryCharacters", [] { return random_bytes(8 * MiB, "0123456789.-e\t\t\n\r"); }, false, 0},
    {"OneLineOf40MB", [] { return std::string(40 * MiB, 'x'); }, false, 0},
    {"OneCellOf40MB", [] { return "totalSteps\tspeed\n6\t" + std::string(40 * MiB, '1') + "\n"; }, true, 1},
    {"HeaderOf300000Names",
     [] {
         std::string header;
         for (int i = 0; i < 300000; ++i) {
             header += "column" + std::to_string(i) + "\t";
         }
         return header + "totalSteps\tspeed\n" + std::string(300000, '\t') + "6\t1.5\n";
     },
     true, 1},
    {"HeaderLineOf32MBOfOneLetterNames", [] { return repeated("a\t", 16 * MiB) + "\n"; }, false, 0},
    {"MillionEmptyLines", [] { return "totalSteps\tspeed\n" + std::string(1000000, '\n') + "6\t1.5\n"; }, true, 1},
    {"MillionEmptyCrLfLines", [] { return "totalSteps\tspeed\r\n" + repeated("\r\n", 1000000) + "6\t1.5\r\n"; }, true,
     1},
    {"OnlyNulBytes", [] { return std::string(4 * MiB, '\0'); }, false, 0},
    {"NulBytesInACell", [] { return std::string("totalSteps\tspeed\n6\t1\0.5\n", 22); }, false, 0},
    {"OnlyTabs", [] { return std::string(16 * MiB, '\t'); }, false, 0},
    {"OnlyCarriageReturns", [] { return std::string(16 * MiB, '\r'); }, false, 0},
    // Every catalogue column is kept and placed for a million rows, but only the first row fills them: the rows after
    // it hold the step counter alone, so the block's pages past the first row must stay untouched.
    {"FullFirstRowThenMillionShortRows",
     [] {
         std::string header = "totalSteps";
         std::string first_row = "6";
         for (const ChannelSpec& channel : CHANNEL_CATALOGUE) {
             header.append("\t").append(channel.column);
             first_row.append("\t1");
         }
         return header.append("\n").append(first_row).append("\n").append(repeated("6\n", 1000000));
     },
     false, 0},
    {"FiveThousandRuns",
     [] {
         std::string text = "totalSteps\tspeed\n";
         for (int steps = 5000; steps > 0; --steps) {
             text += std::to_string(steps) + "\t1.5\n";
         }
         return text;
     },
     true, 5000},
};

// One odd input per test, so that each shows on its own in the results.
class Hostile : public testing::TestWithParam<HostileInput> {};

TEST_P(Hostile, EndsWithOneResultAndBoundedMemory) {
    const HostileInput& input = GetParam();
    test::TempDir dir;
    const std::string text = input.make();
    test::write_file(dir / "in.tsv", text);

    const Measured ended = kestravel({"in.tsv"}, dir.path());
    ASSERT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.status, input.converts ? 0 : 1) << ended.err;
    const Reported report = reported(ended.out);
    EXPECT_EQ(report.lines, 1U) << ended.out;
    EXPECT_EQ(input.converts ? report.oks("in.tsv") : report.failures("in.tsv"), 1) << ended.out;
    EXPECT_EQ(ended.err, "");

    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    std::size_t logs = 0;
    for (const std::string& name : entries(dir.path())) {
        if (name.ends_with(".ld")) {
            ++logs;
            EXPECT_EQ(log_problems(dir / name), "") << name;
        }
    }
    EXPECT_EQ(logs, input.logs);

    // Real telemetry peaks under half its input (bench/README.md); a hostile shape may take four times it, a row of
    // short cells storing more than its text, plus the program's fixed needs.
    const std::uint64_t bound = 64 * MiB + 4 * text.size();
    std::printf("%s: %zu bytes in, peak resident memory %.1f MiB (bound %.1f MiB)\n", input.name, text.size(),
                static_cast<double>(ended.peak_bytes) / MiB, static_cast<double>(bound) / MiB);
    if (memory_bounds_apply) {
        EXPECT_LE(ended.peak_bytes, bound);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, testing::ValuesIn(hostile_inputs),
                         [](const testing::TestParamInfo<HostileInput>& param) { return param.param.name; });

// A gigabyte without a line feed (a sparse file of zero bytes, which are valid UTF-8) fails once its first line passes
// the longest a line may be, without holding that line: not for as long as reading it all would take, and within the
// program's fixed memory.
TEST(HostileFile, WithoutLineEndsFailsAtTheLineLimit) {
    test::TempDir dir;
    test::write_file(dir / "in.tsv", "");
    fs::resize_file(dir / "in.tsv", std::uintmax_t{1} << 30);

    const Measured ended = kestravel({"in.tsv"}, dir.path());
    ASSERT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_EQ(reported(ended.out).failures("in.tsv"), 1) << ended.out;
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"in.tsv"});
    // The program's fixed needs: the reading that counts the lines fails first, and it never holds a whole line.
    const std::uint64_t bound = 32 * MiB;
    std::printf("1 GiB without a line feed: peak resident memory %.1f MiB (bound %.1f MiB)\n",
                static_cast<double>(ended.peak_bytes) / MiB, static_cast<double>(bound) / MiB);
    if (memory_bounds_apply) {
        EXPECT_LE(ended.peak_bytes, bound);
    }
}

}  // namespace
}  // namespace kestravel::reliability
