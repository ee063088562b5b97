// Runs one command for bench/measure and reports what it cost, to the microsecond where /usr/bin/time gives hundredths:
// wall time, user and system time, peak resident memory and page faults, from wait4's rusage.
//
// Usage: run_stats STATS_FILE COMMAND [ARGUMENT...]
// The command's standard output goes to /dev/null; its standard error stays.
// STATS_FILE gets one line: wall_us user_us sys_us peak_kib minor_faults
// major_faults. The exit status is the command's (128 + signal when killed).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long microseconds(const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

long long now_us() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_stats STATS_FILE COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const long long start = now_us();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("run_stats: fork");
        return 2;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
        }
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "run_stats: %s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("run_stats: wait4");
            return 2;
        }
    }
    const long long wall = now_us() - start;
    std::FILE* stats = std::fopen(argv[1], "w");
    if (stats == nullptr) {
        std::perror("run_stats: stats file");
        return 2;
    }
    std::fprintf(stats, "%lld %lld %lld %ld %ld %ld\n", wall, microseconds(usage.ru_utime),
                 microseconds(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, usage.ru_majflt);
    std::fclose(stats);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
