// Preloaded into the program to make its file system misbehave as some do, chosen by KESTRAVEL_TEST_FAULT:
// - "zero_writes": writev takes no byte of a regular file and names no error, as a faulty driver or network file
//   system might; pipes and terminals (the result lines) are written as usual.
// - "short_names": file names are limited to 143 bytes, as on eCryptfs, or to KESTRAVEL_TEST_NAME_MAX bytes (14 on old
//   file systems): fpathconf says so, and openat, linkat and renameat refuse a longer name with ENAMETOOLONG.
// - "rewrite_while_read": once the first read of a regular file has returned, the bytes of KESTRAVEL_TEST_REWRITE_WITH
//   are written over that file in place (the same size, as an editor saving over it might), so that the rest of the
//   reading meets the other version; the change time is seen to move before the reading goes on.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Returns the longest name of the "short_names" fault: 143 bytes, or KESTRAVEL_TEST_NAME_MAX.
std::size_t short_name_max() {
    const char* chosen = std::getenv("KESTRAVEL_TEST_NAME_MAX");
    return chosen != nullptr ? std::strtoul(chosen, nullptr, 10) : 143;
}

// Returns whether the fault `name` is the one chosen.
bool fault(const char* name) {
    const char* chosen = std::getenv("KESTRAVEL_TEST_FAULT");
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

// Returns whether the last component of `path` is too long for the short names, and sets errno when it is.
bool too_long(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (fault("short_names") && std::strlen(name) > short_name_max()) {
        errno = ENAMETOOLONG;
        return true;
    }
    return false;
}

// Returns the real function `name` of the type T.
template <class T>
T real(const char* name) {
    return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

using Openat = int (*)(int, const char*, int, ...);

// Opens as the real `name` would, unless the name is too long; the mode is passed on only where the flags take one.
int open_checked(const char* name, int folder, const char* path, int flags, mode_t mode) {
    if (too_long(path)) {
        return -1;
    }
    static const auto real_openat = real<Openat>("openat");
    static const auto real_openat64 = real<Openat>("openat64");
    const Openat open = std::strcmp(name, "openat64") == 0 && real_openat64 != nullptr ? real_openat64 : real_openat;
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? open(folder, path, flags, mode) : open(folder, path, flags);
}

// Returns the bytes of the file at `path`, or nothing when it cannot be read.
std::vector<char> file_bytes(const char* path) {
    std::vector<char> bytes;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    char block[65536];
    for (ssize_t got = 0; fd >= 0 && (got = ::read(fd, block, sizeof block)) > 0;) {
        bytes.insert(bytes.end(), block, block + got);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return bytes;
}

// Returns whether the change time in `info` is `at`.
bool changed_at(const struct stat& info, const timespec& at) {
    return info.st_ctim.tv_sec == at.tv_sec && info.st_ctim.tv_nsec == at.tv_nsec;
}

// Writes the bytes of KESTRAVEL_TEST_REWRITE_WITH over the regular file open as `fd`, once in the process. A kernel
// with coarse timestamps keeps the change time of a write in the tick of the last one, so the write is repeated until
// the time has moved, for a second at most.
void rewrite_once(int fd) {
    static std::atomic<bool> done{false};
    struct stat info {};
    const char* with = std::getenv("KESTRAVEL_TEST_REWRITE_WITH");
    if (!fault("rewrite_while_read") || with == nullptr || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        done.exchange(true)) {
        return;
    }
    const timespec before = info.st_ctim;
    const std::vector<char> bytes = file_bytes(with);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int writer = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (timespec now = start; writer >= 0 && now.tv_sec - start.tv_sec < 2; ::clock_gettime(CLOCK_MONOTONIC, &now)) {
        if (::pwrite(writer, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
            ::fstat(fd, &info) != 0 || !changed_at(info, before)) {
            break;
        }
    }
    if (writer >= 0) {
        ::close(writer);
    }
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

// Reads as the real `name` would, then makes the "rewrite_while_read" fault's change.
ssize_t pread_then_rewrite(const char* name, int fd, void* buffer, size_t count, off_t offset) {
    static const auto real_pread = real<Pread>("pread");
    static const auto real_pread64 = real<Pread>("pread64");
    const Pread read = std::strcmp(name, "pread64") == 0 && real_pread64 != nullptr ? real_pread64 : real_pread;
    const ssize_t got = read(fd, buffer, count, offset);
    if (got > 0) {
        rewrite_once(fd);
    }
    return got;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return pread_then_rewrite("pread", fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return pread_then_rewrite("pread64", fd, buffer, count, offset);
}

extern "C" ssize_t writev(int fd, const iovec* vectors, int count) {
    struct stat info {};
    if (fault("zero_writes") && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        return 0;
    }
    static const auto real_writev = real<ssize_t (*)(int, const iovec*, int)>("writev");
    return real_writev(fd, vectors, count);
}

extern "C" long fpathconf(int fd, int name) {
    if (fault("short_names") && name == _PC_NAME_MAX) {
        return static_cast<long>(short_name_max());
    }
    static const auto real_fpathconf = real<long (*)(int, int)>("fpathconf");
    return real_fpathconf(fd, name);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return open_checked("openat", folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return open_checked("openat64", folder, path, flags, mode);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (too_long(to)) {
        return -1;
    }
    static const auto real_linkat = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real_linkat(from_folder, from, to_folder, to, flags);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (too_long(from) || too_long(to)) {
        return -1;
    }
    static const auto real_renameat = real<int (*)(int, const char*, int, const char*)>("renameat");
    return real_renameat(from_folder, from, to_folder, to);
}
