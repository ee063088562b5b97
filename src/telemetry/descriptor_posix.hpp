#pragma once

// An open file descriptor that closes itself: the reader's, which walks a path's folders, and the writer's and the
// checker's (motec/descriptor_posix.hpp).

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "telemetry/error.hpp"

namespace kestravel {

// An open descriptor, or a negative one; closed when it goes, with errno kept as it was, so that a failure told just
// before it goes is still the system's.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            drop();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { drop(); }

    int get() const noexcept { return fd_; }
    // Returns the descriptor, which the caller closes from now on.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor now; fails with the system's error, which a network file system may give for a delayed
    // write.
    Result<void> close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? Result<void>{} : fail_os(last_error());
    }

private:
    void drop() noexcept {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }

    int fd_;
};

}  // namespace kestravel
