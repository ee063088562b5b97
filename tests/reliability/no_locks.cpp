// Preloaded into the program to take file locks away as some file systems do: flock always fails with ENOLCK, as on
// an NFS share without a lock manager, and with KESTRAVEL_TEST_NO_LOCKS=all so do the fcntl locks.

#include <dlfcn.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Returns whether `command` is one of fcntl's lock commands and every lock is to fail.
bool refused(int command) {
    const char* which = std::getenv("KESTRAVEL_TEST_NO_LOCKS");
    const bool all = which != nullptr && std::strcmp(which, "all") == 0;
    return all && (command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW ||
                   command == F_GETLK || command == F_OFD_GETLK);
}

using Fcntl = int (*)(int, int, void*);

// Calls the real function `name` unless the command is a refused lock.
int forward(const char* name, int fd, int command, void* argument) {
    if (refused(command)) {
        errno = ENOLCK;
        return -1;
    }
    static const auto real_fcntl = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, "fcntl"));
    static const auto real_fcntl64 = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, "fcntl64"));
    const Fcntl real = std::strcmp(name, "fcntl64") == 0 && real_fcntl64 != nullptr ? real_fcntl64 : real_fcntl;
    return real(fd, command, argument);
}

}  // namespace

// The C function has to take the name of the lock structure's type, which -Wshadow reports as hiding its constructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
extern "C" int flock(int, int) {
    errno = ENOLCK;
    return -1;
}
#pragma GCC diagnostic pop

extern "C" int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return forward("fcntl", fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return forward("fcntl64", fd, command, argument);
}
