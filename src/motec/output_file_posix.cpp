#include "motec/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <random>
#include <string>

namespace kestravel {
namespace {

std::error_code last_error() noexcept {
    return {errno, std::system_category()};
}

// Returns a name no other conversion, thread or process is likely to pick;
// creation with O_EXCL settles the rare clash.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::uint64_t tag = random() ^ (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix = ".";
    for (int shift = 60; shift >= 0; shift -= 4) {
        suffix += digits[(tag >> shift) & 0xF];
    }
    suffix += ".tmp";
    std::filesystem::path temporary = path;
    temporary += suffix;
    return temporary;
}

Result<void> write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_os(last_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& path,
                                  std::span<const std::span<const std::byte>> pieces) {
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporary_beside(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 8)) {
            return fail_os(last_error());
        }
    }
    Result<void> written;
    for (const auto piece : pieces) {
        if (written = write_all(fd, piece); !written) {
            break;
        }
    }
    // close() can report a failed delayed write (on network file systems).
    if (::close(fd) != 0 && written) {
        written = fail_os(last_error());
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = fail_os(last_error());
    }
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

}  // namespace kestravel
