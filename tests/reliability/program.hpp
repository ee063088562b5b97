#pragma once

// Running the real program under test conditions: with a deadline on every
// wait, its peak memory measured, killed on demand; reading its result lines;
// mounting scratch file systems where the test may.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ld_reader.hpp"
#include "main/console.hpp"
#include "support/files.hpp"

extern char** environ;

namespace kestravel::reliability {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How one run of the program ended.
struct Ended {
    int status = -1;               // the exit status, or -1 when it did not exit normally
    int signal = 0;                // the signal that ended it, or 0
    bool timed_out = false;        // the deadline passed and the test killed it
    std::uint64_t peak_bytes = 0;  // its peak resident memory, when measured
    std::string out;
    std::string err;
};

// Whether a child's peak memory is measured; a measured child runs under
// peak_memory, so its own process id is not the program's.
enum class Peak { measured, not_measured };

// The program running as a child, its output going to files in its own folder.
class Child {
public:
    // Starts `program` with `args` in `working_dir`, with no standard input;
    // fails the calling test's assertion when it cannot start.
    Child(const std::string& program, const std::vector<std::string>& program_args, const fs::path& working_dir,
          Peak peak = Peak::not_measured)
        : measured_(peak == Peak::measured) {
        std::vector<std::string> args = program_args;
        if (measured_) {
            args.insert(args.begin(), {(capture_ / "peak").string(), program});
        }
        const std::string& started = measured_ ? std::string(PEAK_MEMORY_EXE) : program;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (capture_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (capture_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        std::vector<char*> argv{const_cast<char*>(started.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, started.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(pid_, 0) << "could not start " << program;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Sends `signal` to the child (to peak_memory when measured); it stays
    // unreaped, so its id cannot be reused meanwhile.
    void kill(int signal) const {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
    }

    // Returns whether the child has not ended yet; it stays unreaped either way.
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // Returns how the child ended, killing it when it is still running after `deadline`.
    Ended wait(std::chrono::milliseconds deadline = 120s) {
        Ended ended;
        if (pid_ <= 0) {
            return ended;
        }
        const auto give_up = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || (got < 0 && errno != EINTR)) {
                break;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                ended.timed_out = true;
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        pid_ = -1;
        ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (measured_) {
            const std::string peak = test::read_file(capture_ / "peak");
            EXPECT_FALSE(peak.empty()) << "peak_memory measured nothing";
            ended.peak_bytes = peak.empty() ? 0 : std::stoull(peak);
        }
        ended.out = test::read_file(capture_ / "out");
        ended.err = test::read_file(capture_ / "err");
        return ended;
    }

private:
    test::TempDir capture_;
    bool measured_;
    pid_t pid_ = -1;
};

// Returns how `kestravel args...` run in `dir` ended, with its peak memory.
inline Ended kestravel(const std::vector<std::string>& args, const fs::path& dir,
                       std::chrono::milliseconds deadline = 120s) {
    return Child(KESTRAVEL_EXE, args, dir, Peak::measured).wait(deadline);
}

// Writes gen_telemetry's telemetry for `args` to `output`; fails the test when the generator fails.
inline void generate(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--output", output.string()});
    const Ended ended = Child(GEN_TELEMETRY_EXE, all, output.parent_path()).wait();
    ASSERT_EQ(ended.status, 0) << ended.err;
}

// How often each path printed after the banner (which ends at its first empty
// line) was reported "[OK]" and "[FAILED]", and the lines of any other shape.
struct Reported {
    std::map<std::string, int> ok;
    std::map<std::string, int> failed;
    std::vector<std::string> other;
    std::size_t lines = 0;

    int oks(const std::string& path) const { return ok.contains(path) ? ok.at(path) : 0; }
    int failures(const std::string& path) const { return failed.contains(path) ? failed.at(path) : 0; }
};

// Returns the result lines of the program's standard output `out`; never fails.
inline Reported reported(const std::string& out) {
    Reported result;
    const std::size_t banner_end = out.find("\n\n");
    if (banner_end == std::string::npos) {
        result.other.push_back("no banner");
        return result;
    }
    std::istringstream in(out.substr(banner_end + 2));
    for (std::string line; std::getline(in, line);) {
        ++result.lines;
        if (line.ends_with(" [OK]")) {
            ++result.ok[line.substr(0, line.size() - 5)];
        } else if (line.ends_with(" [FAILED]")) {
            ++result.failed[line.substr(0, line.size() - 9)];
        } else {
            result.other.push_back(line);
        }
    }
    return result;
}

// Returns the names in `dir` that are temporary files of the writer, whatever
// their final name: NAME.ld.<hex>.tmp.
inline std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp")) {
            names.push_back(name);
        }
    }
    return names;
}

// Returns the names in `dir`, sorted.
inline std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Returns the problems the independent reader finds in the log at `path`; empty when it is sound.
inline std::string log_problems(const fs::path& path) {
    const auto read = ldread::read_ld_file(path);
    if (!read) {
        return read.error();
    }
    return read->sound() ? std::string() : read->problems.front();
}

// Whether the peak-memory bounds apply: sanitizers keep shadow memory and
// freed blocks, so under them the bounds would measure the sanitizer.
#if defined(KESTRAVEL_SANITIZED)
inline constexpr bool memory_bounds_apply = false;
#else
inline constexpr bool memory_bounds_apply = true;
#endif

// Whether a test that cannot mount must fail rather than skip (set where the
// tests run as root and every fault must really be injected).
inline bool mounts_required() {
    const char* value = std::getenv("KESTRAVEL_REQUIRE_MOUNTS");
    return value != nullptr && std::string(value) == "1";
}

// A tmpfs of a given size on a fresh folder, seen only by this test process
// and its children, unmounted when destroyed.
class ScratchMount {
public:
    // Returns the mount, or nothing with the reason in `why` when this process may not mount.
    static std::unique_ptr<ScratchMount> make(std::uint64_t size_bytes, std::string& why) {
        if (::geteuid() != 0) {
            why = "mounting a tmpfs needs root";
            return nullptr;
        }
        // A private mount namespace keeps the test's mounts away from the rest
        // of the machine and drops them with the process, however it ends.
        static const bool isolated =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!isolated) {
            why = std::string("no private mount namespace: ") + std::strerror(errno);
            return nullptr;
        }
        auto scratch = std::unique_ptr<ScratchMount>(new ScratchMount());
        const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
        if (::mount("tmpfs", scratch->folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("mount tmpfs: ") + std::strerror(errno);
            return nullptr;
        }
        scratch->mounted_ = true;
        return scratch;
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    ~ScratchMount() {
        if (mounted_) {
            ::umount2(folder_.path().c_str(), MNT_DETACH);
        }
    }

    const fs::path& path() const { return folder_.path(); }

    // Makes the file system read-only; returns false when the kernel refuses.
    bool make_read_only() {
        return ::mount(nullptr, folder_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    ScratchMount() = default;
    test::TempDir folder_;
    bool mounted_ = false;
};

}  // namespace kestravel::reliability

// Makes `name` a scratch tmpfs of `size` bytes, or skips the test (fails it
// when mounts are required) when this process may not mount.
#define KESTRAVEL_SCRATCH_MOUNT(name, size)                                       \
    std::string name##_why;                                                       \
    auto name = ::kestravel::reliability::ScratchMount::make((size), name##_why); \
    if (!name) {                                                                  \
        if (::kestravel::reliability::mounts_required()) {                        \
            FAIL() << "cannot inject the fault: " << name##_why;                  \
        }                                                                         \
        GTEST_SKIP() << "cannot inject the fault: " << name##_why;                \
    }
