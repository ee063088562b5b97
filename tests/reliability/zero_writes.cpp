// Preloaded into the program to make the system take no byte of a write to a regular file and name no error, as a
// faulty driver or network file system might: writev then returns 0 for every file, while pipes and terminals (the
// result lines) are written as usual.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/uio.h>

using Writev = ssize_t (*)(int, const iovec*, int);

extern "C" ssize_t writev(int fd, const iovec* vectors, int count) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        return 0;
    }
    static const auto real = reinterpret_cast<Writev>(::dlsym(RTLD_NEXT, "writev"));
    return real(fd, vectors, count);
}
