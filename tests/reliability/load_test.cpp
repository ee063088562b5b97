// Load on the real program: one call with a few hundred files, one of them given twenty times, and some that fail.
// Every file is reported exactly once per mention, the exit status follows the failures, every log is complete and the
// same as a lone conversion gives, no temporary file stays, and the peak memory follows the pool's width, not the
// number of files.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reliability/program.hpp"

namespace kestravel::reliability {
namespace {

using test::TempDir;

constexpr std::uint64_t MiB = 1 << 20;

TEST(Load, HundredsOfFilesInOneCall) {
    // A few distinct telemetry files, converted alone first: the logs every copy must give.
    TempDir originals;
    constexpr int kinds = 4;
    std::vector<std::string> single_logs(kinds);
    std::uint64_t one_file_peak = 0;
    for (int k = 0; k < kinds; ++k) {
        const std::string name = "kind" + std::to_string(k) + ".tsv";
        generate({"--rows", "500", "--seed", std::to_string(100 + k)}, originals / name);
        const Measured alone = kestravel({name}, originals.path());
        ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
        single_logs[static_cast<std::size_t>(k)] = test::read_file(originals / ("kind" + std::to_string(k) + ".ld"));
        one_file_peak = std::max(one_file_peak, alone.peak_bytes);
    }
    const std::uint64_t input_size = fs::file_size(originals / "kind0.tsv");

    // Each pool thread may hold a table, so the memory bound below grows with the pool; the copies grow with it, so
    // that on a machine of many threads the input still dwarfs the bound.
    const std::uint64_t width = std::max(1U, std::thread::hardware_concurrency());
    const int copies = static_cast<int>(std::max<std::uint64_t>(240, 24 * (width + 1)));
    constexpr int repeats = 20;
    constexpr int failing = 12;
    TempDir dir;
    std::vector<std::string> args;
    for (int i = 0; i < copies; ++i) {
        const std::string name = "copy" + std::to_string(i) + ".tsv";
        fs::copy_file(originals / ("kind" + std::to_string(i % kinds) + ".tsv"), dir / name);
        args.push_back(name);
    }
    fs::copy_file(originals / "kind1.tsv", dir / "same.tsv");
    for (int i = 0; i < repeats; ++i) {
        args.push_back("same.tsv");
    }
    for (int i = 0; i < failing; ++i) {
        const std::string name = "bad" + std::to_string(i) + ".tsv";
        test::write_file(dir / name, "speed\n1.5\n");  // no totalSteps column
        args.push_back(name);
    }
    // Interleave the failing and repeated files with the rest.
    for (std::size_t i = 0; i < args.size(); i += 7) {
        std::swap(args[i], args[args.size() - 1 - i / 7]);
    }

    const Measured ended = kestravel(args, dir.path(), std::chrono::minutes(5));
    ASSERT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "");
    const Reported report = reported(ended.out);
    EXPECT_EQ(report.lines, args.size());
    EXPECT_EQ(report.other, std::vector<std::string>{});
    for (int i = 0; i < copies; ++i) {
        const std::string name = "copy" + std::to_string(i) + ".tsv";
        EXPECT_EQ(report.oks(name), 1) << name;
        EXPECT_EQ(test::read_file(dir / ("copy" + std::to_string(i) + ".ld")),
                  single_logs[static_cast<std::size_t>(i % kinds)])
            << "copy" << i << ".ld";
    }
    EXPECT_EQ(report.oks("same.tsv"), repeats);
    EXPECT_EQ(test::read_file(dir / "same.ld"), single_logs[1]);
    for (int i = 0; i < failing; ++i) {
        const std::string name = "bad" + std::to_string(i) + ".tsv";
        EXPECT_EQ(report.failures(name), 1) << name;
    }
    EXPECT_EQ(report.ok.size() + report.failed.size(), static_cast<std::size_t>(copies + 1 + failing));
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(dir.path()).size(), static_cast<std::size_t>(2 * (copies + 1) + failing));

    // Each pool thread holds at most one file's table at a time: the peak may reach one lone conversion's per thread
    // (and one more for the program's own needs), far below what holding every file's table would take.
    const std::uint64_t bound = (width + 1) * one_file_peak + 16 * MiB;
    std::printf(
        "%zu files (%.0f MiB) on %llu threads: peak resident memory %.1f MiB, one file alone %.1f MiB, "
        "bound %.1f MiB\n",
        args.size(), static_cast<double>(input_size * static_cast<std::uint64_t>(copies + repeats)) / MiB,
        static_cast<unsigned long long>(width), static_cast<double>(ended.peak_bytes) / MiB,
        static_cast<double>(one_file_peak) / MiB, static_cast<double>(bound) / MiB);
    if (memory_bounds_apply) {
        ASSERT_GT(input_size * static_cast<std::uint64_t>(copies) / 2, bound)
            << "too little input for the bound to tell anything";
        EXPECT_LE(ended.peak_bytes, bound);
    }
}

}  // namespace
}  // namespace kestravel::reliability
