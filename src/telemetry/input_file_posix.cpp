#include "telemetry/input_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/descriptor_posix.hpp"

namespace kestravel {
namespace {

// Closes `fd` and returns `error` as the failure of opening it.
std::unexpected<ConversionError> close_failing(int fd, std::error_code error) {
    ::close(fd);
    return fail_os(error);
}

// What opening a path gave: its descriptor, or -1 with errno set; or, with -1, that the path leads through the link
// to a process's descriptor.
struct Opened {
    int fd = -1;
    bool through_descriptor = false;
};

// The most links one path may lead through, as the kernel counts them.
constexpr int MOST_LINKS = 40;

// Returns whether a link of /proc named `name` leads to one of a process's descriptors (/proc/PID/fd/N and
// /proc/PID/task/TID/fd/N) or to a file it has mapped (/proc/PID/map_files/START-END): /proc names no other link with
// digits alone, or with hex digits on each side of a dash.
bool is_descriptor_link(std::string_view name) {
    const auto hex = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    const std::size_t dash = name.find('-');
    return (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) ||
           (dash != std::string_view::npos && hex(name.substr(0, dash)) && hex(name.substr(dash + 1)));
}

// Returns whether the folder open as `folder` is one of /proc.
bool on_proc(int folder) {
    struct statfs info {};
    return ::fstatfs(folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Adds the names of `path` to `rest`, the names still to be resolved with the next one last; an absolute path's empty
// first name is left out. An empty name stands for the folder itself where it is the last (a path ending with '/').
void push_names(std::vector<std::string>& rest, std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t at = path.starts_with('/') ? 1 : 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        names.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
}

// Returns `path` opened with `flags` as the kernel would open it, but resolving one name at a time, so that the links
// of /proc that lead to a folder or a file (a process's cwd and root, /proc/self) are followed and one that leads to a
// process's descriptor (also through /dev/stdin or /dev/fd/N, which are links to such links) refuses the path.
Opened open_link_by_link(const char* path, int flags) {
    constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    std::vector<std::string> rest;
    push_names(rest, path);
    Descriptor folder(::open(path[0] == '/' ? "/" : ".", folder_flags));
    for (int links = 0; folder.get() >= 0 && !rest.empty();) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        const bool last = rest.empty();
        const int open_flags = last ? flags : folder_flags;
        struct stat info {};
        if (name.empty() || name == "." || name == "..") {
            if (name != ".." && !last) {
                continue;
            }
            Descriptor next(::openat(folder.get(), name == ".." ? ".." : ".", open_flags));
            if (last) {
                return {next.release()};
            }
            folder = std::move(next);
        } else if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return {};
        } else if (!S_ISLNK(info.st_mode)) {
            Descriptor next(::openat(folder.get(), name.c_str(), open_flags | O_NOFOLLOW));
            if (last) {
                return {next.release()};
            }
            folder = std::move(next);
        } else if (++links > MOST_LINKS) {
            errno = ELOOP;
            return {};
        } else if (on_proc(folder.get())) {
            if (is_descriptor_link(name)) {
                return {-1, true};
            }
            // Only the kernel can follow a process's link: the folder it names may have been deleted, renamed, or be
            // outside this process's root.
            Descriptor next(::openat(folder.get(), name.c_str(), open_flags));
            if (last) {
                return {next.release()};
            }
            folder = std::move(next);
        } else {
            // An ordinary link: the names of its target take its place.
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
            if (length < 0) {
                return {};
            }
            target.resize(static_cast<std::size_t>(length));
            if (target.starts_with('/')) {
                folder = Descriptor(::open("/", folder_flags));
            }
            push_names(rest, target);
        }
    }
    return {};  // a folder on the way did not open
}

// Returns the descriptor of `path` opened with `flags`, or -1 with errno set, or that the path leads through the link
// to a process's descriptor (/dev/stdin, /dev/fd/N, /proc/PID/fd/N) where the kernel can tell (Linux 5.6 on).
Opened open_unless_descriptor_link(const char* path, int flags) {
    // Such a link leads to whatever the process holds open, not to a file in a folder: the logs would go beside the
    // link, into /dev or /proc.
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    // An older kernel, or a container's filter, knows no openat2.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        return {::open(path, flags)};
    }
    // The kernel refuses every link of /proc alike (and a loop of links): the path is walked to tell which it met.
    if (fd < 0 && errno == ELOOP) {
        return open_link_by_link(path, flags);
    }
    return {static_cast<int>(fd)};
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
    const Opened opened = open_unless_descriptor_link(path.c_str(), open_flags);
    if (opened.through_descriptor) {
        return fail(messages::not_a_file);
    }
    const int fd = opened.fd;
    if (fd < 0) {
        const std::error_code error = last_error();
        // ENXIO is a socket's or a missing device's.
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
