#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <vector>

#include "main/platform.hpp"
#include "telemetry/error.hpp"

extern char** environ;

namespace kestravel::platform {

namespace {

// Browser starters not yet reaped; only the UI thread opens addresses, so no lock guards it.
std::vector<pid_t>& running_openers() {
    static std::vector<pid_t> openers;
    return openers;
}

// Starts `argv` with the standard input and output on /dev/null, the signals the program ignores (SIGPIPE, SIGXFSZ)
// back at their defaults and none blocked; returns the child's id, or -1 when it could not start.
pid_t spawn_quietly(char* const argv[]) noexcept {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // An ignored signal stays ignored across exec; the browser must die of a broken pipe, or of a file size limit, as
    // any program would.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The interrupts are blocked in every thread of the program (main/interrupts.hpp), and a mask is inherited.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

}  // namespace

bool has_own_console() noexcept {
    // A program started from a desktop here gets no console window of its own, and a terminal it shares belongs to
    // the user.
    return false;
}

void hide_console() noexcept {
    // Nothing is ever the program's own to hide (has_own_console).
}

void report_error(const char* message) noexcept {
    print_error_line(message);
}

bool open_address(const char* address) noexcept {
    // The browser must not read the window's input nor print into the program's standard output, which stays empty
    // in window mode; its error messages still reach the standard error stream.
    char program[] = "xdg-open";
    // posix_spawnp only reads its arguments; the cast merely meets its C signature.
    char* argv[] = {program, const_cast<char*>(address), nullptr};
    const pid_t pid = spawn_quietly(argv);
    if (pid < 0) {
        return false;
    }
    try {
        running_openers().push_back(pid);
    } catch (...) {
        // Without room to remember it the child stays a zombie until the program ends; the browser still opens.
    }
    return true;
}

std::filesystem::path dropped_path(const char* text) {
    // GLFW hands over the file name's bytes, which are already the native form, valid UTF-8 or not.
    return text;
}

void reap_finished_openers() noexcept {
    std::erase_if(running_openers(), [](pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) != 0;
    });
}

}  // namespace kestravel::platform
