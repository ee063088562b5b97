// Faults injected into the real program while it converts: a full disk, a read-only folder, an output name taken by a
// folder, the input vanishing or shrinking under it, and SIGKILL at random moments. The mounts need root; without it
// those tests skip (KESTRAVEL_REQUIRE_MOUNTS=1 makes them fail).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability/program.hpp"

namespace kestravel::reliability {
namespace {

using test::TempDir;

// What an older log of the same name holds before a call; it must survive a failed write.
const std::string older_log = "an older log of the same name\n";

// The unit in which tmpfs hands out space.
constexpr std::uint64_t page = 4096;

// Returns how many pages `bytes` take on a tmpfs.
std::uint64_t pages_for(std::uint64_t bytes) {
    return (bytes + page - 1) / page;
}

// Fills the file system holding `dir` with a filler file until exactly `free_pages` pages are left; fails the test when
// it cannot.
void leave_free_pages(const fs::path& dir, std::uint64_t free_pages) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(page, 'x');
    std::uint64_t written = 0;
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        written += page;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GE(written, free_pages * page);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(written - free_pages * page)), 0);
    ::close(fd);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir.c_str(), &info), 0);
    ASSERT_EQ(info.f_bavail * info.f_frsize, free_pages * page) << "the scratch file system does not count in pages";
}

// Converted telemetry to inject faults into: the inputs and, converted undisturbed, the logs they must give.
struct Reference {
    TempDir dir;
    std::map<std::string, std::string> logs;  // name -> bytes
    std::chrono::microseconds last_conversion{0};

    // Generates `name` with gen_telemetry `args` and converts it beside itself.
    void add(const std::string& name, const std::vector<std::string>& args) {
        generate(args, dir / name);
        const auto before = entries(dir.path());
        const auto started = std::chrono::steady_clock::now();
        const Ended ended = kestravel({name}, dir.path());
        last_conversion =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_EQ(ended.status, 0) << ended.out << ended.err;
        for (const std::string& entry : entries(dir.path())) {
            if (!before.contains(entry)) {
                logs[entry] = test::read_file(dir / entry);
            }
        }
    }
};

TEST(DiskFull, FailsTheFileLeavesNothingPartialAndKeepsOlderLogs) {
    Reference reference;
    reference.add("one.tsv", {"--rows", "300", "--runs", "1", "--seed", "11"});
    reference.add("two.tsv", {"--rows", "300", "--runs", "2", "--seed", "12"});
    reference.add("good.tsv", {"--rows", "20", "--seed", "13"});
    reference.add("big.tsv",
                  {"--rows", "7000", "--runs", "1", "--seed", "15"});  // a log of whole blocks past the cache
    const std::uint64_t one = reference.logs.at("one.ld").size();
    const std::uint64_t big = reference.logs.at("big.ld").size();
    const std::uint64_t run1 = reference.logs.at("two.run1.ld").size();
    const std::uint64_t run2 = reference.logs.at("two.run2.ld").size();

    struct Case {
        const char* what;
        const char* input;
        std::vector<std::string> older;     // final names holding an older log before the call
        std::uint64_t free_pages;           // left free on the file system for the call
        std::vector<std::string> complete;  // final names that must then hold the reference log
        std::uint64_t disk_bytes = 8 << 20;
    };
    const Case cases[] = {
        {"no room for the only log", "one.tsv", {"one.ld"}, pages_for(one) / 2, {}},
        {"room for the first of two logs",
         "two.tsv",
         {"two.run2.ld"},
         pages_for(run1) + pages_for(run2) / 2,
         {"two.run1.ld"}},
        {"no room for a log of megabytes", "big.tsv", {"big.ld"}, pages_for(big) / 2, {}, 40 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KESTRAVEL_SCRATCH_MOUNT(disk, c.disk_bytes);
        fs::copy_file(reference.dir / c.input, disk->path() / c.input);
        for (const std::string& name : c.older) {
            test::write_file(disk->path() / name, older_log);
        }
        leave_free_pages(disk->path(), c.free_pages);
        const auto before = entries(disk->path());
        TempDir elsewhere;
        fs::copy_file(reference.dir / "good.tsv", elsewhere / "good.tsv");

        const std::string input = (disk->path() / c.input).string();
        const std::string good = (elsewhere / "good.tsv").string();
        const Ended ended = kestravel({input, good}, elsewhere.path());

        EXPECT_EQ(ended.status, 1);
        const Reported report = reported(ended.out);
        EXPECT_EQ(report.lines, 2U) << ended.out;
        EXPECT_EQ(report.failures(input), 1) << ended.out;
        EXPECT_EQ(report.oks(good), 1) << ended.out;
        EXPECT_EQ(test::read_file(elsewhere / "good.ld"), reference.logs.at("good.ld"));
        EXPECT_EQ(temporaries(disk->path()), std::vector<std::string>{});
        auto expected_entries = before;
        expected_entries.insert(c.complete.begin(), c.complete.end());
        EXPECT_EQ(entries(disk->path()), expected_entries);
        for (const std::string& name : c.older) {
            EXPECT_EQ(test::read_file(disk->path() / name), older_log) << name;
        }
        for (const std::string& name : c.complete) {
            EXPECT_EQ(test::read_file(disk->path() / name), reference.logs.at(name)) << name;
        }
    }
}

// Small converted inputs for the unwritable-output cases.
class UnwritableOutput : public testing::Test {
protected:
    void SetUp() override {
        reference.add("one.tsv", {"--rows", "40", "--runs", "1", "--seed", "21"});
        reference.add("two.tsv", {"--rows", "40", "--runs", "2", "--seed", "22"});
        reference.add("good.tsv", {"--rows", "20", "--seed", "23"});
    }
    Reference reference;
};

TEST_F(UnwritableOutput, NameTakenByAFolderFailsOnlyThatFileAndTouchesNothing) {
    // A rename cannot replace a folder.
    TempDir dir;
    for (const char* name : {"one.tsv", "two.tsv", "good.tsv"}) {
        fs::copy_file(reference.dir / name, dir / name);
    }
    for (const char* taken : {"one.ld", "two.run2.ld"}) {
        fs::create_directory(dir / taken);
        test::write_file(dir / taken / "kept", older_log);
    }
    const Ended ended = kestravel({"one.tsv", "two.tsv", "good.tsv"}, dir.path());
    EXPECT_EQ(ended.status, 1);
    const Reported report = reported(ended.out);
    EXPECT_EQ(report.lines, 3U) << ended.out;
    EXPECT_EQ(report.failures("one.tsv"), 1) << ended.out;
    EXPECT_EQ(report.failures("two.tsv"), 1) << ended.out;
    EXPECT_EQ(report.oks("good.tsv"), 1) << ended.out;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"one.tsv", "two.tsv", "good.tsv", "one.ld", "two.run1.ld",
                                                          "two.run2.ld", "good.ld"}));
    EXPECT_EQ(test::read_file(dir / "two.run1.ld"), reference.logs.at("two.run1.ld"));
    EXPECT_EQ(test::read_file(dir / "good.ld"), reference.logs.at("good.ld"));
    for (const char* taken : {"one.ld", "two.run2.ld"}) {
        EXPECT_TRUE(fs::is_directory(dir / taken));
        EXPECT_EQ(entries(dir / taken), std::set<std::string>{"kept"});
        EXPECT_EQ(test::read_file(dir / taken / "kept"), older_log);
    }
}

TEST_F(UnwritableOutput, ReadOnlyFolderFailsOnlyThatFileAndTouchesNothing) {
    // Root ignores permission bits, so the folder is a read-only file system.
    KESTRAVEL_SCRATCH_MOUNT(locked, 4 << 20);
    fs::copy_file(reference.dir / "one.tsv", locked->path() / "one.tsv");
    test::write_file(locked->path() / "one.ld", older_log);
    ASSERT_TRUE(locked->make_read_only());
    TempDir writable;
    fs::copy_file(reference.dir / "good.tsv", writable / "good.tsv");
    const std::string input = (locked->path() / "one.tsv").string();
    const Ended read_only = kestravel({input, "good.tsv"}, writable.path());
    EXPECT_EQ(read_only.status, 1);
    const Reported report = reported(read_only.out);
    EXPECT_EQ(report.lines, 2U) << read_only.out;
    EXPECT_EQ(report.failures(input), 1) << read_only.out;
    EXPECT_EQ(report.oks("good.tsv"), 1) << read_only.out;
    EXPECT_EQ(entries(locked->path()), (std::set<std::string>{"one.tsv", "one.ld"}));
    EXPECT_EQ(test::read_file(locked->path() / "one.ld"), older_log);
    EXPECT_EQ(test::read_file(writable / "good.ld"), reference.logs.at("good.ld"));
}

// Returns the final name a temporary file stands for when `name` has the writer's temporary form NAME.ld.<16 hex
// digits>.tmp, or nothing.
std::optional<std::string> final_name_of_temporary(const std::string& name) {
    constexpr std::size_t tag = 1 + 16 + 4;  // ".<hex>.tmp"
    if (!name.ends_with(".tmp") || name.size() <= tag || name[name.size() - tag] != '.') {
        return std::nullopt;
    }
    const std::string hex = name.substr(name.size() - tag + 1, 16);
    const std::string final_name = name.substr(0, name.size() - tag);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos || !final_name.ends_with(".ld")) {
        return std::nullopt;
    }
    return final_name;
}

// Returns whether `seen` came to hold while the child still ran, polling until it ends or 60 s have passed.
bool while_running(const Child& child, const std::function<bool()>& seen) {
    bool held = false;
    test::poll_until([&] { return !child.running() || (held = seen()); }, 60s, 50us);
    return held;
}

// Returns whether a temporary file appeared in `dir` while the child ran.
bool temporary_appears(const Child& child, const fs::path& dir) {
    return while_running(child, [&] { return !temporaries(dir).empty(); });
}

TEST(Killed, AtRandomMomentsNeverLeavesAPartialLogUnderAFinalName) {
    Reference reference;
    reference.add("big.tsv", {"--rows", "24000", "--runs", "3", "--seed", "31"});
    ASSERT_EQ(reference.logs.size(), 3U);

    TempDir dir;
    fs::copy_file(reference.dir / "big.tsv", dir / "big.tsv");
    std::mt19937_64 random(20251215);
    // Only spreads the kills over a conversion's length; nothing here asserts a duration.
    std::uniform_int_distribution<std::int64_t> delay(0, reference.last_conversion.count() * 3 / 2);
    int killed = 0;
    int finished = 0;
    int while_writing = 0;
    int replaced = 0;
    int kept = 0;
    std::vector<std::string> leftovers;
    constexpr int rounds = 24;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& [name, bytes] : reference.logs) {
            test::write_file(dir / name, older_log);
        }
        Child child(KESTRAVEL_EXE, {"big.tsv"}, dir.path());
        // Every third round kills the moment a log is being written; the rest at a random moment.
        if (round % 3 == 0) {
            while_writing += temporary_appears(child, dir.path()) ? 1 : 0;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        }
        child.kill(SIGKILL);
        const Ended ended = child.wait(60s);
        ASSERT_FALSE(ended.timed_out);
        if (ended.signal == SIGKILL) {
            ++killed;
        } else {
            ++finished;
            EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        }
        for (const std::string& name : entries(dir.path())) {
            if (name == "big.tsv") {
                continue;
            }
            if (const auto final_name = final_name_of_temporary(name)) {
                // SIGKILL leaves no chance to remove a named temporary file; it must never pass for a log, and the
                // next conversion writing the same log removes it: one that ended leaves none, not even older ones.
                EXPECT_TRUE(reference.logs.contains(*final_name)) << name;
                EXPECT_FALSE(name.ends_with(".ld")) << name;
                EXPECT_NE(ended.signal, 0) << "a conversion that ended left " << name;
                leftovers.push_back(name);
                continue;
            }
            ASSERT_TRUE(reference.logs.contains(name)) << "unexpected file " << name;
            const std::string bytes = test::read_file(dir / name);
            if (bytes == older_log) {
                ++kept;
                EXPECT_NE(ended.signal, 0) << name << " was not replaced by a conversion that ended";
            } else {
                ++replaced;
                EXPECT_EQ(bytes, reference.logs.at(name)) << name << " is neither the older log nor a complete one";
            }
        }
    }
    std::printf(
        "%d rounds: %d killed (%d of them while a log was being written), %d finished first; "
        "%d logs replaced whole, %d older logs kept, %zu temporary files left by SIGKILL\n",
        rounds, killed, while_writing, finished, replaced, kept, leftovers.size());
    EXPECT_GT(killed, 0) << "no kill landed during a conversion";
    // Whatever the kills left, an undisturbed conversion leaves complete logs and no temporary file.
    const Ended last = Child(KESTRAVEL_EXE, {"big.tsv"}, dir.path()).wait(60s);
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    for (const auto& [name, bytes] : reference.logs) {
        EXPECT_EQ(test::read_file(dir / name), bytes) << name;
    }
}

TEST(InputChanging, VanishingOrShrinkingWhileReadEndsInOneCleanResult) {
    Reference reference;
    reference.add("big.tsv", {"--rows", "30000", "--runs", "1", "--seed", "41"});
    const auto conversion = reference.last_conversion;
    reference.add("good.tsv", {"--rows", "20", "--seed", "42"});
    const std::string text = test::read_file(reference.dir / "big.tsv");
    const auto line_end = static_cast<std::uintmax_t>(text.find('\n', text.size() / 2) + 1);

    enum class Change { unlink, truncate_mid_line, truncate_at_line_end, truncate_to_zero };
    const std::array<std::pair<Change, const char*>, 4> changes = {{{Change::unlink, "unlinked"},
                                                                    {Change::truncate_mid_line, "cut mid-line"},
                                                                    {Change::truncate_at_line_end, "cut at a line end"},
                                                                    {Change::truncate_to_zero, "emptied"}}};
    std::mt19937_64 random(4141);
    std::uniform_int_distribution<std::int64_t> delay(0, conversion.count());
    for (const auto& [change, what] : changes) {
        int ok = 0;
        int failed = 0;
        int opened = 0;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
            TempDir dir;
            fs::copy_file(reference.dir / "big.tsv", dir / "big.tsv");
            fs::copy_file(reference.dir / "good.tsv", dir / "good.tsv");
            Child child(KESTRAVEL_EXE, {"big.tsv", "good.tsv"}, dir.path());
            // The change lands at a random moment after the program has opened the input.
            opened += while_running(child, [&] { return child.has_open(dir / "big.tsv"); }) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            switch (change) {
                case Change::unlink:
                    fs::remove(dir / "big.tsv");
                    break;
                case Change::truncate_mid_line:
                    fs::resize_file(dir / "big.tsv", text.size() / 2);
                    break;
                case Change::truncate_at_line_end:
                    fs::resize_file(dir / "big.tsv", line_end);
                    break;
                case Change::truncate_to_zero:
                    fs::resize_file(dir / "big.tsv", 0);
                    break;
            }
            const Ended ended = child.wait(60s);
            ASSERT_FALSE(ended.timed_out);
            Reported report = reported(ended.out);
            EXPECT_EQ(report.lines, 2U) << ended.out;
            EXPECT_EQ(report.oks("good.tsv"), 1) << ended.out;
            EXPECT_EQ(report.oks("big.tsv") + report.failures("big.tsv"), 1) << ended.out;
            EXPECT_EQ(ended.status, report.failures("big.tsv") == 1 ? 1 : 0);
            EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(test::read_file(dir / "good.ld"), reference.logs.at("good.ld"));
            if (report.oks("big.tsv") == 1) {
                ++ok;
                EXPECT_EQ(log_problems(dir / "big.ld"), "");
            } else {
                ++failed;
                EXPECT_FALSE(fs::exists(dir / "big.ld"));
            }
        }
        std::printf("input %-18s 4 rounds (%d changed after the program opened it): %d converted, %d failed\n", what,
                    opened, ok, failed);
        EXPECT_GT(opened, 0) << "the program was never seen reading the input";
    }
}

}  // namespace
}  // namespace kestravel::reliability
