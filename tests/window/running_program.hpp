#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace kestravel::test {

// A program started in the background in a process group of its own, with its
// output streams captured; whatever of the group still runs when this goes
// away is killed and reaped, so no test leaves processes behind.
class RunningProgram {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `args` in `working_dir`, with the environment
    // changed by `changes` (a name mapped to nothing is removed); pid() is 0
    // when it could not be started.
    RunningProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir,
                   const std::map<std::string, std::optional<std::string>>& changes) {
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
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argv_text) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    ~RunningProgram() {
        if (pid_ != 0) {
            kill(-pid_, SIGKILL);
            if (!status_) {
                int ignored = 0;
                waitpid(pid_, &ignored, 0);
            }
        }
    }

    pid_t pid() const { return pid_; }

    // Returns the exit status (-1 after a signal), or nothing when the program
    // is still running at `deadline`.
    std::optional<int> wait_exit(Clock::time_point deadline) {
        while (pid_ != 0 && !status_) {
            int wait_status = 0;
            const pid_t done = waitpid(pid_, &wait_status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
            } else if (Clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return status_;
    }

    // Returns whether the program holds `file` open, which shows a conversion
    // of it under way; false once the program has ended.
    bool has_open(const std::filesystem::path& file) const {
        std::error_code error;
        const std::filesystem::path wanted = std::filesystem::canonical(file, error);
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            std::error_code link_error;
            if (std::filesystem::read_symlink(entry.path(), link_error) == wanted) {
                return true;
            }
        }
        return false;
    }

    std::string out() const { return read_file(out_path()); }
    std::string err() const { return read_file(err_path()); }

private:
    std::filesystem::path out_path() const { return capture_ / "out"; }
    std::filesystem::path err_path() const { return capture_ / "err"; }

    TempDir capture_;
    pid_t pid_ = 0;
    std::optional<int> status_;
};

}  // namespace kestravel::test
