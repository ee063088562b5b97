#pragma once

// Running the real program under test conditions (through the tests' one launcher, support/process.hpp) with its peak
// memory measured; reading its result lines; mounting scratch file systems where the test may.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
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
#include <vector>

#include "ld_reader.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestravel::reliability {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Child;
using test::Ended;
using test::entries;

// How one run of the program ended, with its peak resident memory.
struct Measured : Ended {
    std::uint64_t peak_bytes = 0;
};

// Returns how `kestravel args...` run in `dir` ended, with its peak memory: it runs under peak_memory, since a process
// started straight from the test would inherit the test's own high-water mark.
inline Measured kestravel(const std::vector<std::string>& args, const fs::path& dir,
                          std::chrono::milliseconds deadline = 120s) {
    const test::TempDir peak_folder;
    const fs::path peak_file = peak_folder / "peak";
    std::vector<std::string> measured_args{peak_file.string(), KESTRAVEL_EXE};
    measured_args.insert(measured_args.end(), args.begin(), args.end());
    Child child(PEAK_MEMORY_EXE, measured_args, dir);
    EXPECT_NE(child.pid(), 0) << "could not start " << PEAK_MEMORY_EXE;
    Measured measured{child.wait(deadline)};
    const std::string peak = test::read_file(peak_file);
    EXPECT_FALSE(peak.empty()) << "peak_memory measured nothing";
    measured.peak_bytes = peak.empty() ? 0 : std::stoull(peak);
    return measured;
}

// Writes gen_telemetry's telemetry for `args` to `output`; fails the test when the generator fails.
inline void generate(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--output", output.string()});
    const Ended ended = test::run_program(GEN_TELEMETRY_EXE, all, output.parent_path());
    ASSERT_EQ(ended.status, 0) << ended.err;
}

// How often each path printed after the banner (which ends at its first empty line) was reported "[OK]" and "[FAILED]",
// and the lines of any other shape.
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

// Returns the names in `dir` that are temporary files of the writer, whatever their final name: NAME.ld.<hex>.tmp.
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

// Returns the problems the independent reader finds in the log at `path`; empty when it is sound.
inline std::string log_problems(const fs::path& path) {
    const auto read = ldread::read_ld_file(path);
    if (!read) {
        return read.error();
    }
    return read->sound() ? std::string() : read->problems.front();
}

// Whether the peak-memory bounds apply: sanitizers keep shadow memory and freed blocks, so under them the bounds would
// measure the sanitizer.
#if defined(KESTRAVEL_SANITIZED)
inline constexpr bool memory_bounds_apply = false;
#else
inline constexpr bool memory_bounds_apply = true;
#endif

// Whether a test that cannot mount must fail rather than skip (set where the tests run as root and every fault must
// really be injected).
inline bool mounts_required() {
    const char* value = std::getenv("KESTRAVEL_REQUIRE_MOUNTS");
    return value != nullptr && std::string(value) == "1";
}

// A tmpfs of a given size on a fresh folder, seen only by this test process and its children, unmounted when destroyed.
class ScratchMount {
public:
    // Returns the mount, or nothing with the reason in `why` when this process may not mount.
    static std::unique_ptr<ScratchMount> make(std::uint64_t size_bytes, std::string& why) {
        if (::geteuid() != 0) {
            why = "mounting a tmpfs needs root";
            return nullptr;
        }
        // A private mount namespace keeps the test's mounts away from the rest of the machine and drops them with the
        // process, however it ends.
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

// Makes `name` a scratch tmpfs of `size` bytes, or skips the test (fails it when mounts are required) when this process
// may not mount.
#define KESTRAVEL_SCRATCH_MOUNT(name, size)                                       \
    std::string name##_why;                                                       \
    auto name = ::kestravel::reliability::ScratchMount::make((size), name##_why); \
    if (!name) {                                                                  \
        if (::kestravel::reliability::mounts_required()) {                        \
            FAIL() << "cannot inject the fault: " << name##_why;                  \
        }                                                                         \
        GTEST_SKIP() << "cannot inject the fault: " << name##_why;                \
    }
