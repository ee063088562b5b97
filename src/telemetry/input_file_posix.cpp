#include "telemetry/input_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace kestravel {
namespace {

// Closes `fd` and returns `error` as the failure of opening it.
std::unexpected<ConversionError> close_failing(int fd, std::error_code error) {
    ::close(fd);
    return fail_os(error);
}

// Returns the descriptor of `path` opened with `flags`, or -1 with errno set; ELOOP when the path leads through a
// process's descriptor link (/dev/stdin, /dev/fd/N, /proc/PID/fd/N) where the kernel can tell (Linux 5.6 on).
int open_unless_descriptor_link(const char* path, int flags) {
    // Such a link leads to whatever the process holds open, not to a file in a folder: the logs would go beside the
    // link, into /dev or /proc.
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    // An older kernel, or a container's filter, knows no openat2.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        return ::open(path, flags);
    }
    return static_cast<int>(fd);
}

// Returns the change time in `info` in nanoseconds. Every change to the file moves it (a write, a truncation, new
// times, permissions or links), and no program can set it back, as one can its write time.
std::uint64_t change_time(const struct stat& info) noexcept {
    return static_cast<std::uint64_t>(info.st_ctim.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(info.st_ctim.tv_nsec);
}

}  // namespace

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open itself from waiting: a pipe without a writer (or a device) would block it for ever,
    // before its type could be checked.
    constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    const int fd = open_unless_descriptor_link(path.c_str(), open_flags);
    if (fd < 0) {
        const std::error_code error = last_error();
        // ELOOP is also a loop of links, which an ordinary open meets too; ENXIO is a socket's or a missing device's.
        if (error == std::errc::too_many_symbolic_link_levels) {
            const int followed = ::open(path.c_str(), open_flags);
            if (followed >= 0) {
                ::close(followed);
                return fail(messages::not_a_file);
            }
        }
        return error == std::errc::no_such_device_or_address ? fail(messages::not_a_file) : fail_os(error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return close_failing(fd, last_error());
    }
    // A device or a pipe may never end (think of /dev/urandom): only files are read.
    if (S_ISDIR(info.st_mode)) {
        return close_failing(fd, std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(messages::not_a_file);
    }
    // A regular file never blocks a read; the flag is cleared all the same so that reads wait where a file system
    // would otherwise answer EAGAIN (a mandatory lock, say).
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return close_failing(fd, last_error());
    }
    return InputFile(fd, static_cast<std::uint64_t>(info.st_size), change_time(info));
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_), changed_(other.changed_) {
    other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = other.handle_;
        size_ = other.size_;
        changed_ = other.changed_;
        other.handle_ = -1;
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<char> buffer) {
    for (;;) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return fail_os(last_error());
        }
    }
}

Result<bool> InputFile::unchanged() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) {
        return fail_os(last_error());
    }
    // With coarse timestamps a write in the clock tick of the last change before the open keeps that change's time;
    // Linux 6.13 on gives a write after a stat a finer time, on the common file systems, so that no change is missed.
    return static_cast<std::uint64_t>(info.st_size) == size_ && change_time(info) == changed_;
}

}  // namespace kestravel
