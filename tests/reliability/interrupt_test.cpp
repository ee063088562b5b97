// The real program interrupted, or left without a reader or a writer: Ctrl-C, a closed terminal, SIGTERM, SIGQUIT and
// SIGKILL in the middle of a conversion leave no temporary file and only complete logs; a pipe without a writer is
// refused at once; a closed standard output costs no conversion. The cases without /proc
// (where the writer falls back to named temporary files) need root to hide it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability/program.hpp"

namespace kestravel::reliability {
namespace {

using test::TempDir;

// Polls `done` until it holds or `deadline` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 60s) {
    return test::poll_until(done, deadline, 200us);
}

// A multi-run input and the logs an undisturbed conversion gives it.
struct BigInput {
    TempDir dir;
    std::map<std::string, std::string> logs;  // name -> bytes

    BigInput() {
        generate({"--rows", "48000", "--runs", "6", "--seed", "77"}, dir / "big.tsv");
        const Ended ended = kestravel({"big.tsv"}, dir.path());
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        for (const std::string& name : entries(dir.path())) {
            if (name.ends_with(".ld")) {
                logs[name] = test::read_file(dir / name);
            }
        }
        EXPECT_EQ(logs.size(), 6U);
    }

    // Checks that `folder` holds the input and complete logs only: no temporary file, nothing partial.
    void expect_only_complete_logs(const fs::path& folder) const {
        for (const std::string& name : entries(folder)) {
            if (name == "big.tsv") {
                continue;
            }
            ASSERT_TRUE(logs.contains(name)) << "left behind: " << name;
            EXPECT_EQ(test::read_file(folder / name), logs.at(name)) << name << " is not complete";
        }
    }
};

// Returns whether `folder` holds a file whose name ends with `suffix`.
bool holds_name_ending(const fs::path& folder, const std::string& suffix) {
    for (const std::string& name : entries(folder)) {
        if (name.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

// Whether a SIGKILL may leave a named temporary file, for the next conversion of the input to remove.
enum class AfterKill { nothing_left, temporaries_left };

// Checks what a conversion killed by `signal` left in `dir`; runs the conversion again first where a SIGKILL may leave
// named temporary files, which it must remove.
void expect_clean_after(const BigInput& input, const fs::path& dir, int signal, AfterKill after_kill) {
    if (signal == SIGKILL && after_kill == AfterKill::temporaries_left) {
        for (const std::string& name : entries(dir)) {
            if (name != "big.tsv" && !name.ends_with(".tmp")) {
                EXPECT_EQ(test::read_file(dir / name), input.logs.at(name)) << name << " is not complete";
            }
        }
        const Ended again = Child(KESTRAVEL_EXE, {"big.tsv"}, dir).wait(60s);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
    }
    input.expect_only_complete_logs(dir);
}

// Converts a copy of `input` and sends `signal` once `ready` holds for the copy's folder, then checks what it left;
// returns false when the conversion ended before the signal could land.
bool interrupt_once(const BigInput& input, int signal, const std::function<bool(const fs::path&)>& ready,
                    AfterKill after_kill) {
    TempDir dir;
    fs::copy_file(input.dir / "big.tsv", dir / "big.tsv");
    Child child(KESTRAVEL_EXE, {"big.tsv"}, dir.path());
    const bool caught = wait_until([&] { return !child.running() || ready(dir.path()); });
    EXPECT_TRUE(caught) << "the conversion neither ended nor got under way";
    child.kill(signal);
    const Ended ended = child.wait(60s);
    EXPECT_FALSE(ended.timed_out);
    expect_clean_after(input, dir.path(), ended.signal, after_kill);
    if (ended.signal == 0) {
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        return false;
    }
    EXPECT_EQ(ended.signal, signal) << "the program must end as the signal would end it";
    return true;
}

const std::vector<std::pair<int, const char*>> interrupts{
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}, {SIGKILL, "SIGKILL"}};

// SIGQUIT ends a program with a core dump, which would land among the logs: the programs started here dump none.
const bool no_core_dumps = [] {
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0;
}();

// Signals each interrupt up to `attempts` times once `ready` holds, until one lands mid-conversion.
void interrupt_each(const BigInput& input, const std::function<bool(const fs::path&)>& ready, AfterKill after_kill,
                    int attempts = 10) {
    for (const auto& [signal, name] : interrupts) {
        SCOPED_TRACE(name);
        int landed = 0;
        for (int attempt = 0; attempt < attempts && landed == 0; ++attempt) {
            landed += interrupt_once(input, signal, ready, after_kill) ? 1 : 0;
        }
        EXPECT_EQ(landed, 1) << name << " never landed during a conversion";
    }
}

TEST(Interrupted, MidConversionLeavesNoTemporaryFileAndOnlyCompleteLogs) {
    ASSERT_TRUE(no_core_dumps);
    const BigInput input;
    // Once the first log is there, the others are being written.
    interrupt_each(
        input, [](const fs::path& dir) { return holds_name_ending(dir, ".ld"); }, AfterKill::nothing_left);
}

// Hides /proc from this process and the programs it starts, so that the writer cannot link unnamed files and falls back
// to named temporary files; needs root, and skips without it.
class WithoutProc : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "hiding /proc needs root";
        }
#if defined(KESTRAVEL_SANITIZED)
        GTEST_SKIP() << "the sanitizers read their options and the program's threads from /proc";
#endif
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k"), 0);
        hidden_ = true;
    }
    void TearDown() override {
        if (hidden_) {
            ::umount2("/proc", MNT_DETACH);
        }
    }

private:
    bool hidden_ = false;
};

TEST_F(WithoutProc, ASignalRemovesTheNamedTemporaryFileBeingWritten) {
    ASSERT_TRUE(no_core_dumps);
    const BigInput input;
    interrupt_each(
        input, [](const fs::path& dir) { return holds_name_ending(dir, ".tmp"); }, AfterKill::temporaries_left);
}

// Many small two-run inputs whose logs exist already, so that every write replaces one through a temporary name.
struct ManyLogs {
    TempDir dir;
    std::vector<std::string> names;
    std::map<std::string, std::string> logs;  // name -> bytes
    std::chrono::microseconds conversion{0};

    ManyLogs() {
        for (int i = 0; i < 40; ++i) {
            names.push_back(std::string("f") + std::to_string(i) + ".tsv");
            generate({"--rows", "400", "--runs", "2", "--seed", std::to_string(300 + i % 4)}, dir / names.back());
        }
        const auto started = std::chrono::steady_clock::now();
        const Ended ended = Child(KESTRAVEL_EXE, names, dir.path()).wait(60s);
        conversion = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        for (const std::string& name : entries(dir.path())) {
            if (name.ends_with(".ld")) {
                logs[name] = test::read_file(dir / name);
            }
        }
        EXPECT_EQ(logs.size(), 2 * names.size());
    }
};

// Interrupts conversions of many files at random moments with every handled signal, at least six rounds each and until
// one landed (at most twenty): no temporary file is ever left, and every log is whole.
void interrupt_many(const ManyLogs& many) {
    std::mt19937_64 random(1404);
    for (const auto& [signal, name] : interrupts) {
        if (signal == SIGKILL) {
            continue;
        }
        SCOPED_TRACE(name);
        // Only spreads the signals over a conversion's length, which a busy machine changes from run to run: a round
        // that ended before its signal halves the span. Nothing here asserts a duration.
        std::int64_t span = many.conversion.count();
        int landed = 0;
        int round = 0;
        for (; round < 20 && (round < 6 || landed == 0); ++round) {
            Child child(KESTRAVEL_EXE, many.names, many.dir.path());
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span)(random)));
            child.kill(signal);
            const Ended ended = child.wait(60s);
            ASSERT_FALSE(ended.timed_out);
            landed += ended.signal == signal ? 1 : 0;
            span = ended.signal == signal ? span : span / 2;
            for (const std::string& entry : entries(many.dir.path())) {
                if (!entry.ends_with(".tsv")) {
                    ASSERT_TRUE(many.logs.contains(entry)) << "left behind: " << entry;
                    EXPECT_EQ(test::read_file(many.dir / entry), many.logs.at(entry)) << entry;
                }
            }
        }
        std::printf("%s: %d rounds, %d of them interrupted\n", name, round, landed);
        EXPECT_GT(landed, 0) << name << " never landed during a conversion";
    }
}

TEST(Interrupted, ManyConversionsAtRandomMomentsLeaveNoTemporaryFile) {
    ASSERT_TRUE(no_core_dumps);
    interrupt_many(ManyLogs());
}

TEST_F(WithoutProc, ManyConversionsAtRandomMomentsLeaveNoTemporaryFile) {
    ASSERT_TRUE(no_core_dumps);
    interrupt_many(ManyLogs());
}

TEST(AbandonedTemporaries, TheNextConversionRemovesThemButNotOnesInUse) {
    const BigInput input;
    TempDir dir;
    fs::copy_file(input.dir / "big.tsv", dir / "big.tsv");
    // A file left by a conversion that died, and one another living conversion holds its lock on, as writers do.
    test::write_file(dir / "big.run1.ld.0123456789abcdef.tmp", "abandoned");
    test::write_file(dir / "big.run2.ld.fedcba9876543210.tmp", "in use");
    const int in_use = ::open((dir / "big.run2.ld.fedcba9876543210.tmp").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in_use, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(in_use, F_OFD_SETLK, &whole), 0);
    // A name that is not the writer's own form stays too.
    test::write_file(dir / "big.run3.ld.not-hex-digits!.tmp", "someone else's");

    const Ended ended = Child(KESTRAVEL_EXE, {"big.tsv"}, dir.path()).wait(60s);
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    std::set<std::string> expected{"big.tsv", "big.run2.ld.fedcba9876543210.tmp", "big.run3.ld.not-hex-digits!.tmp"};
    for (const auto& [name, bytes] : input.logs) {
        expected.insert(name);
        EXPECT_EQ(test::read_file(dir / name), bytes) << name;
    }
    EXPECT_EQ(entries(dir.path()), expected);
    ::close(in_use);
}

// Runs the program with `args` in `dir`, its standard output a pipe whose reading end is closed before it starts.
Ended run_without_reader(const std::vector<std::string>& args, const fs::path& dir) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    Child child(KESTRAVEL_EXE, args, dir, {}, ends[1]);
    ::close(ends[1]);
    return child.wait(60s);
}

TEST(ClosedOutput, EveryFileIsStillConvertedAndTheStatusSaysTheLinesWereLost) {
    TempDir dir;
    const std::vector<std::string> names{"a.tsv", "b.tsv", "c.tsv", "d.tsv", "e.tsv", "f.tsv", "g.tsv", "h.tsv"};
    for (std::size_t k = 0; k < names.size(); ++k) {
        generate({"--rows", "200", "--seed", std::to_string(500 + k)}, dir / names[k]);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases{
        {names, 2},                      // all converted, lines lost
        {{names[0], "missing.tsv"}, 1},  // a failure outranks the lost lines
    };
    for (const Case& c : cases) {
        for (const std::string& name : names) {
            fs::remove(fs::path(dir / name).replace_extension(".ld"));
        }
        const Ended ended = run_without_reader(c.args, dir.path());
        ASSERT_FALSE(ended.timed_out);
        EXPECT_EQ(ended.signal, 0) << "killed by signal " << ended.signal;
        EXPECT_EQ(ended.status, c.status);
        for (const std::string& arg : c.args) {
            const fs::path log = fs::path(dir / arg).replace_extension(".ld");
            EXPECT_EQ(fs::exists(log), arg != "missing.tsv") << log;
            if (arg != "missing.tsv") {
                EXPECT_EQ(log_problems(log), "") << log;
            }
        }
    }
}

TEST(NotARegularFile, APipeWithoutAWriterFailsAtOnceAndTheOtherFilesConvert) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.tsv").c_str(), 0600), 0);
    generate({"--rows", "200", "--seed", "61"}, dir / "good.tsv");
    const Ended ended = Child(KESTRAVEL_EXE, {"pipe.tsv", "good.tsv", "/dev/null", "."}, dir.path()).wait(60s);
    ASSERT_FALSE(ended.timed_out) << "the program waited for the pipe's writer";
    EXPECT_EQ(ended.status, 1);
    const Reported report = reported(ended.out);
    EXPECT_EQ(report.lines, 4U) << ended.out;
    EXPECT_EQ(report.failures("pipe.tsv"), 1) << ended.out;
    EXPECT_EQ(report.failures("/dev/null"), 1) << ended.out;
    EXPECT_EQ(report.failures("."), 1) << ended.out;
    EXPECT_EQ(report.oks("good.tsv"), 1) << ended.out;
    EXPECT_EQ(log_problems(dir / "good.ld"), "");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"good.ld", "good.tsv", "pipe.tsv"}));
}

TEST(NotARegularFile, ADescriptorsLinkIsRefusedSoThatNoLogGoesIntoDev) {
    // /dev/stdin and its kin lead to the telemetry file the shell opened; followed, they put the log beside the link,
    // into /dev, where root may write.
    TempDir dir;
    generate({"--rows", "200", "--seed", "61"}, dir / "good.tsv");
    for (const char* link : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        SCOPED_TRACE(link);
        const fs::path log = fs::path(link).replace_extension(".ld");
        ASSERT_FALSE(fs::exists(log));
        const Ended ended =
            Child("/bin/sh", {"-c", "exec \"$0\" \"$@\" < good.tsv", KESTRAVEL_EXE, link, "good.tsv"}, dir.path())
                .wait(60s);
        const bool log_written = fs::exists(log);
        std::error_code ignored;
        fs::remove(log, ignored);
        EXPECT_FALSE(log_written) << log;
        EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
        const Reported report = reported(ended.out);
        EXPECT_EQ(report.failures(link), 1) << ended.out;
        EXPECT_EQ(report.oks("good.tsv"), 1) << ended.out;
    }
}

// The program's own working folder and root, through /proc, lead to a real file in a real folder: it converts, and its
// log goes into that folder, as through the folder's own path.
TEST(NotARegularFile, AProcessesFolderLinkLeadsToARealFileThatConverts) {
    TempDir dir;
    generate({"--rows", "200", "--seed", "61"}, dir / "good.tsv");
    ASSERT_EQ(kestravel({"good.tsv"}, dir.path()).status, 0);
    const std::string log = test::read_file(dir / "good.ld");
    for (const std::string& path :
         {std::string("/proc/self/cwd/good.tsv"), "/proc/self/root" + (dir / "good.tsv").string()}) {
        SCOPED_TRACE(path);
        fs::remove(dir / "good.ld");
        const Ended ended = kestravel({path}, dir.path());
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        EXPECT_EQ(reported(ended.out).oks(path), 1) << ended.out;
        EXPECT_EQ(test::read_file(dir / "good.ld"), log);
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"good.ld", "good.tsv"}));
    }
}

}  // namespace
}  // namespace kestravel::reliability
