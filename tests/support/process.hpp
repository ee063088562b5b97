#pragma once

// The one way tests start a program: in the background, in a process group of its own, with no standard input and its
// output streams captured to files, every wait bounded by a deadline, and whatever of the group still runs when the
// test lets go of it killed and reaped, so that no test leaves processes behind. POSIX only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"

extern char** environ;

namespace kestravel::test {

// How a program run ended.
struct Ended {
    int status = -1;         // the exit status, or -1 when it did not exit normally or never started
    int signal = 0;          // the signal that ended it, or 0
    bool timed_out = false;  // the deadline passed and the test killed it
    std::string out;
    std::string err;
};

// Changes to the inherited environment: a name mapped to nothing is removed.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// A program running as a child of the test.
class Child {
public:
    // Starts `program` with `args` in `working_dir` under the environment changed by `changes`, its standard output
    // captured, or `output` when that is an open descriptor; pid() is 0 when it could not be started.
    Child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& working_dir,
          const EnvironmentChanges& changes = {}, int output = -1) {
        std::vector<std::string> environment = environment_with(changes);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv = pointers(argv_text);
        std::vector<char*> envp = pointers(environment);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&actions, output, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (capture_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, (capture_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
            pid_ = 0;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ != 0 && !ended_) {
            ::kill(-pid_, SIGKILL);
            reap(0);
        }
    }

    // Returns the child's process id, or 0 when it could not be started.
    pid_t pid() const { return pid_; }

    // Sends `signal` to the child's whole process group; a child that has ended stays unreaped until wait(), so its id
    // cannot be reused meanwhile.
    void kill(int signal) const {
        if (pid_ != 0 && !ended_) {
            ::kill(-pid_, signal);
        }
    }

    // Returns whether the child has not ended yet; it stays unreaped either way.
    bool running() const {
        siginfo_t info{};
        return pid_ != 0 && !ended_ &&
               ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Returns how the child ended, polling until `limit` has passed; a child still running then is killed with its
    // group and reported timed out.
    Ended wait(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        const bool timed_out = !poll_until([&] { return pid_ == 0 || ended_ || reap(WNOHANG); }, limit);
        if (timed_out) {
            ::kill(-pid_, SIGKILL);
            reap(0);
        }
        Ended ended = ended_.value_or(Ended{});
        ended.timed_out = timed_out;
        ended.out = out();
        ended.err = err();
        return ended;
    }

    // Returns whether the child holds `file` open: a conversion of it under way.
    bool has_open(const std::filesystem::path& file) const {
        std::error_code error;
        const std::filesystem::path wanted = std::filesystem::canonical(file, error);
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
            std::error_code link_error;
            if (std::filesystem::read_symlink(entry.path(), link_error) == wanted) {
                return true;
            }
        }
        return false;
    }

    // Return what the child has written so far to each stream.
    std::string out() const { return read_file(capture_ / "out"); }
    std::string err() const { return read_file(capture_ / "err"); }

private:
    // Returns the inherited environment with `changes` made.
    static std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!changes.contains(text.substr(0, text.find('=')))) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : changes) {
            if (value) {
                environment.push_back(name + "=" + *value);
            }
        }
        return environment;
    }

    // Returns the C strings of `texts`, ended by a null pointer; `texts` must outlive them.
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& text : texts) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    }

    // Returns whether the child has ended and is reaped, recording how; `flags` is 0 or WNOHANG.
    bool reap(int flags) {
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &status, flags);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            return false;
        }
        Ended ended;  // a child reaped elsewhere (got < 0) ended without telling how
        if (got == pid_) {
            ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        ended_ = ended;
        return true;
    }

    TempDir capture_;
    pid_t pid_ = 0;
    std::optional<Ended> ended_;
};

// Returns how `program args...` run in `working_dir` ended, killed when it runs longer than `limit`.
inline Ended run_program(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& working_dir,
                         std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    return Child(program, args, working_dir).wait(limit);
}

}  // namespace kestravel::test
