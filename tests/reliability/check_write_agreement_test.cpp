// The checker against the converter where a log meets the file system rather than the telemetry: a name past the
// folder's limit, a link or a folder named like the log, an older log that may not be replaced, a report that cannot be
// written. Each case runs both real programs on one small file, and they must agree on OK or FAILED and on the exit
// status. The converter's verdict is held to the case's too, so that a case whose fault was not injected cannot pass
// by agreeing. Cases that need root (chattr, another user's files, a bind mount) or a preloaded library skip where they
// cannot be set up, and fail instead where every fault must be injected (KESTRAVEL_REQUIRE_MOUNTS=1, as in
// 40-reliability).

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "reliability/program.hpp"

namespace kestravel::reliability {
namespace {

using test::TempDir;

// One run of one line: a log named after its file.
constexpr const char* telemetry = "totalSteps\tspeed\n6\t1.5\n12\t1.6\n";

// Who runs the two programs: this test's user, root (for attributes only root may set), or nobody (for permissions,
// which do not bind root; the folders and files around are root's).
enum class As { user, root, nobody };

// Returns the user id of nobody, or 0 when the system has no such user.
uid_t nobody_id() {
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 0;
}

// Sets the attribute `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) of `path`, or clears it; returns false when the system
// refuses (not root, or a file system without attributes).
bool set_attribute(const fs::path& path, long flag, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    long flags = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags = on ? flags | flag : flags & ~flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

// Returns whether this process has a mount namespace of its own, whose mounts the rest of the machine does not see and
// which go with the process however it ends; only root may make one.
bool own_mounts() {
    static const bool isolated = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return isolated;
}

// What a case set up beyond files: attributes, cleared when it ends, and mounts, removed then, so that its folder can
// be removed.
class Changes {
public:
    Changes() = default;
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    ~Changes() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
        for (auto it = set_.rbegin(); it != set_.rend(); ++it) {
            set_attribute(it->first, it->second, false);
        }
    }
    // Returns whether `flag` is now set on `path`.
    bool set(const fs::path& path, long flag) {
        if (!set_attribute(path, flag, true)) {
            return false;
        }
        set_.emplace_back(path, flag);
        return true;
    }
    // Returns whether the file `source` is now bound onto `target`, in this process's own mount namespace.
    bool bind(const fs::path& source, const fs::path& target) {
        if (!own_mounts() || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
        mounts_.push_back(target);
        return true;
    }

private:
    std::vector<std::pair<fs::path, long>> set_;
    std::vector<fs::path> mounts_;
};

// Copies of the two programs in a folder that nobody may enter, since the build folder may be closed to it.
struct Programs {
    TempDir folder;
    fs::path converter = folder / "kestravel";
    fs::path checker = folder / "kestravel-check";
    Programs() {
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(KESTRAVEL_EXE, converter);
        fs::copy_file(KESTRAVEL_CHECK_EXE, checker);
    }
};

// Returns how `program input` ended in `dir`, run as `as`, with the environment changed by `changes` and its standard
// output into `output` when that is an open descriptor.
Ended run(const fs::path& program, const std::string& input, const fs::path& dir, As as,
          const test::EnvironmentChanges& changes, int output = -1) {
    if (as == As::nobody) {
        return Child("/usr/bin/setpriv",
                     {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program.string(), input}, dir,
                     changes, output)
            .wait(60s);
    }
    return Child(program.string(), {input}, dir, changes, output).wait(60s);
}

// Returns whether the checker's output `out` says OK of `input`; FAILED otherwise.
bool checker_ok(const std::string& out, const std::string& input) {
    return out.find("\n" + input + ": OK\n") != std::string::npos;
}

// A case: what it sets up beside `input` in a folder of root's (or the test user's), who runs the programs, the
// environment they run in, and whether the converter writes the log.
struct Case {
    const char* what;
    std::string input;
    As as;
    std::function<bool(const TempDir&, Changes&)> setup;  // false when the fault cannot be injected here
    bool converts;
    test::EnvironmentChanges environment{};
    const char* reason = nullptr;  // the system's refusal the checker names, where the case pins it
};

TEST(CheckWriteAgreement, TheCheckerGivesTheConvertersVerdictOnWritingTheLog) {
    const std::string long_stem(253, 'a');
    const uid_t nobody = nobody_id();
    const auto nothing = [](const TempDir&, Changes&) { return true; };
    const auto older = [](const TempDir& dir, Changes&) {
        test::write_file(dir / "one.ld", "an older log\n");
        return true;
    };
    const auto sticky = [](const TempDir& dir) { fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit); };
    const std::vector<Case> cases{
        {"a log's name of 256 bytes, past the folder's longest", long_stem + ".t", As::user, nothing, false},
        {"a link to a folder, named like the log", "one.tsv", As::user,
         [](const TempDir& dir, Changes&) {
             fs::create_directory(dir / "folder");
             fs::create_directory_symlink("folder", dir / "one.ld");
             return true;
         },
         true},
        {"a link to nowhere, named like the log", "one.tsv", As::user,
         [](const TempDir& dir, Changes&) {
             fs::create_symlink("missing", dir / "one.ld");
             return true;
         },
         true},
        {"a folder named like the log", "one.tsv", As::user,
         [](const TempDir& dir, Changes&) { return fs::create_directory(dir / "one.ld"); }, false},
        {"an older log", "one.tsv", As::user, older, true},
        {"an immutable older log (chattr +i)", "one.tsv", As::root,
         [&](const TempDir& dir, Changes& changes) {
             return older(dir, changes) && changes.set(dir / "one.ld", FS_IMMUTABLE_FL);
         },
         false},
        {"an append-only older log (chattr +a)", "one.tsv", As::root,
         [&](const TempDir& dir, Changes& changes) {
             return older(dir, changes) && changes.set(dir / "one.ld", FS_APPEND_FL);
         },
         false},
        {"an older log in an append-only folder", "one.tsv", As::root,
         [&](const TempDir& dir, Changes& changes) {
             return older(dir, changes) && changes.set(dir.path(), FS_APPEND_FL);
         },
         false},
        // The writer does not replace what its user may not write, though the rename would let it: root may.
        {"a read-only older log, as this test's user",
         "one.tsv",
         As::user,
         [&](const TempDir& dir, Changes& changes) {
             return older(dir, changes) && ::chmod((dir / "one.ld").c_str(), 0444) == 0;
         },
         ::geteuid() == 0,
         {},
         ::geteuid() == 0 ? nullptr : "Permission denied"},
        {"nobody's read-only older log in nobody's folder, as nobody",
         "one.tsv",
         As::nobody,
         [&](const TempDir& dir, Changes& changes) {
             return older(dir, changes) && ::chmod((dir / "one.ld").c_str(), 0444) == 0 &&
                    ::chown((dir / "one.ld").c_str(), nobody, 0) == 0 && ::chown(dir.path().c_str(), nobody, 0) == 0;
         },
         false,
         {},
         "Permission denied"},
        {"a file bound onto the older log's name (a mount point)",
         "one.tsv",
         As::root,
         [&](const TempDir& dir, Changes& changes) {
             test::write_file(dir / "bound", "a file bound over the log's name\n");
             return older(dir, changes) && changes.bind(dir / "bound", dir / "one.ld");
         },
         false,
         {},
         "Device or resource busy"},
        {"a folder of root's, as nobody", "one.tsv", As::nobody, nothing, false},
        // Root's older logs below may be written by anyone, so that only the sticky folder's rule decides.
        {"root's older log in root's sticky folder, as nobody", "one.tsv", As::nobody,
         [&](const TempDir& dir, Changes& changes) {
             sticky(dir);
             return older(dir, changes) && ::chmod((dir / "one.ld").c_str(), 0666) == 0;
         },
         false},
        {"nobody's older log in root's sticky folder, as nobody", "one.tsv", As::nobody,
         [&](const TempDir& dir, Changes& changes) {
             sticky(dir);
             return older(dir, changes) && ::chown((dir / "one.ld").c_str(), nobody, 0) == 0;
         },
         true},
        {"root's older log in nobody's sticky folder, as nobody", "one.tsv", As::nobody,
         [&](const TempDir& dir, Changes& changes) {
             sticky(dir);
             return older(dir, changes) && ::chmod((dir / "one.ld").c_str(), 0666) == 0 &&
                    ::chown(dir.path().c_str(), nobody, 0) == 0;
         },
         true},
        {"root's older log that only root may write, in nobody's sticky folder, as nobody", "one.tsv", As::nobody,
         [&](const TempDir& dir, Changes& changes) {
             sticky(dir);
             return older(dir, changes) && ::chown(dir.path().c_str(), nobody, 0) == 0;
         },
         false},
        {"a log's name past a folder's 143 bytes (preloaded)",
         std::string(141, 'b') + ".t",
         As::user,
         nothing,
         false,
         {{"LD_PRELOAD", FILE_SYSTEM_FAULTS_LIBRARY}, {"KESTRAVEL_TEST_FAULT", "short_names"}}},
        {"an older log near a folder's 14 bytes (preloaded)",
         "stage12.t",
         As::user,
         [](const TempDir& dir, Changes&) {
             test::write_file(dir / "stage12.ld", "an older log\n");
             return true;
         },
         true,
         {{"LD_PRELOAD", FILE_SYSTEM_FAULTS_LIBRARY},
          {"KESTRAVEL_TEST_FAULT", "short_names"},
          {"KESTRAVEL_TEST_NAME_MAX", "14"}}},
    };
    const Programs programs;
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        if (c.as != As::user && !root) {
            why = "it needs root";
        } else if (c.as == As::nobody && nobody == 0) {
            why = "there is no user nobody";
        }
#if defined(KESTRAVEL_SANITIZED)
        if (c.environment.contains("LD_PRELOAD")) {
            why = "a preloaded library cannot come before the sanitizers' runtime";
        }
#endif
        TempDir dir;
        Changes changes;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        test::write_file(dir / c.input, telemetry);
        if (why.empty() && !c.setup(dir, changes)) {
            why = "the system refused to set it up";
        }
        if (!why.empty()) {
            ASSERT_FALSE(mounts_required()) << "cannot inject the fault: " << why;
            std::printf("skipped \"%s\": %s\n", c.what, why.c_str());
            continue;
        }
        const std::set<std::string> before = entries(dir.path());
        const fs::path log = dir / (fs::path(c.input).stem().string() + ".ld");
        std::error_code no_older;
        const bool older_file = fs::is_regular_file(fs::symlink_status(log, no_older));
        const std::string older_text = older_file ? test::read_file(log) : std::string();
        const Ended checked = run(programs.checker, c.input, dir.path(), c.as, c.environment);
        EXPECT_EQ(entries(dir.path()), before) << "the checker wrote";
        const Ended converted = run(programs.converter, c.input, dir.path(), c.as, c.environment);
        ASSERT_FALSE(checked.timed_out || converted.timed_out);
        const bool converter_ok = reported(converted.out).oks(c.input) == 1;
        EXPECT_EQ(converter_ok, c.converts) << "the fault was not injected as meant\n" << converted.out;
        if (older_file && !converter_ok) {
            EXPECT_EQ(test::read_file(log), older_text) << "the failed conversion changed the older log";
        }
        EXPECT_EQ(checker_ok(checked.out, c.input), converter_ok) << checked.out;
        if (c.reason != nullptr) {
            EXPECT_NE(checked.out.find(std::string("cannot be written beside the file: ") + c.reason + ".\n"),
                      std::string::npos)
                << checked.out;
        }
        EXPECT_EQ(checked.status, converted.status) << checked.out << checked.err << converted.out << converted.err;
    }
}

TEST(CheckWriteAgreement, TheStatusSaysTheReportCouldNotBeWritten) {
    // A full standard output: the converter's status says lines were lost when every file converts, and that a file
    // failed otherwise; the checker's must say the same.
    TempDir dir;
    test::write_file(dir / "one.tsv", telemetry);
    test::write_file(dir / "bad.tsv", "no telemetry\n");
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    const Programs programs;
    for (const char* input : {"one.tsv", "bad.tsv"}) {
        SCOPED_TRACE(input);
        const Ended checked = run(programs.checker, input, dir.path(), As::user, {}, full);
        const Ended converted = run(programs.converter, input, dir.path(), As::user, {}, full);
        EXPECT_EQ(converted.status, std::string(input) == "one.tsv" ? 2 : 1);
        EXPECT_EQ(checked.status, converted.status);
    }
    ::close(full);
}

}  // namespace
}  // namespace kestravel::reliability
