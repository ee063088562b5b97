// peak_memory PEAK_FILE PROGRAM ARGS...: runs PROGRAM in a child and writes its peak resident memory in bytes to
// PEAK_FILE, then ends as it ended (same exit status, or the same signal). The tests start the program through this
// because a process started straight from the test inherits the test's own peak (Linux carries the high-water mark of
// the spawning process's memory across exec), while this small process's mark is negligible.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: peak_memory PEAK_FILE PROGRAM ARGS...\n", stderr);
        return 125;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 125;
    }
    if (child == 0) {
        // Ends with this process when the test kills it at a deadline.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execv(argv[2], argv + 2);
        std::perror("exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    if (std::FILE* peak = std::fopen(argv[1], "w")) {
        std::fprintf(peak, "%ld\n", usage.ru_maxrss * 1024L);  // Linux counts in KiB
        std::fclose(peak);
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        std::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
