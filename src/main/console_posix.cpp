#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "main/console.hpp"
#include "telemetry/error.hpp"

namespace kestravel {

void prepare_standard_streams() {
    // A standard stream the program was started without would be the lowest free descriptor, which the next file
    // opened takes: lines printed later would land inside a log. Each is held by something no write reaches:
    // /dev/null opened for reading or, where /dev is empty (a container, a chroot), the root folder opened as a mere
    // path. Should neither open, the program stops before it converts anything.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        int held = ::open("/dev/null", O_RDONLY);
        if (held < 0) {
            held = ::open("/", O_PATH | O_DIRECTORY);
        }
        if (held != fd) {
            fatal_stop("Could not hold the place of a closed standard stream");
        }
    }
    // A reader that has gone away (`| head`) must not end the program before every file is converted: writes then
    // fail with EPIPE instead. Streams already carry bytes unchanged; a terminal decodes them itself.
    std::signal(SIGPIPE, SIG_IGN);
    // A log past the file size limit (ulimit -f) fails with EFBIG, that file alone, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool write_text(std::FILE* out, std::string_view text) {
    if (std::fflush(out) != 0) {
        return false;
    }
    const int fd = ::fileno(out);
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The reader made the stream non-blocking and has not caught up: wait for room, as a blocking write would.
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kestravel
