#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>

#include "main/console.hpp"

namespace kestravel {

void prepare_standard_streams() {
    // A standard stream the program was started without would be the lowest free descriptor, which the next file
    // opened takes: lines printed later would land inside a log. /dev/null opened for reading holds the place and
    // makes every write to it fail, as a write to the closed stream would.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            static_cast<void>(::open("/dev/null", O_RDONLY));
        }
    }
    // A reader that has gone away (`| head`) must not end the program before every file is converted: writes then
    // fail with EPIPE instead. Streams already carry bytes unchanged; a terminal decodes them itself.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kestravel
