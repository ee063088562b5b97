#include "motec/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

// A log reaches its final name in one step, and an interrupted conversion leaves nothing behind:
// - Where the file system offers O_TMPFILE, the log is written to a file without a name, which the kernel frees
//   however the process ends (SIGKILL, power loss). Complete, it is linked in under its final name, or, when that
//   name exists, under a temporary name that is then renamed over it.
// - Elsewhere it is written under a temporary name NAME.<16 hex digits>.tmp.
// - A named temporary file is locked (flock) by its writer for as long as it exists, and listed for the handler of
//   SIGINT, SIGTERM and SIGHUP, which removes it before the program dies of that signal. One that a SIGKILL or a
//   power loss left behind is unlocked; the next conversion writing the same final name removes it.
// - The data reach the disk (fdatasync) before the file gets its final name. Without it, a power loss can leave the
//   name on an empty or partial file: ext4 and xfs write a new file's data after the link or rename that names it
//   (ext4 orders only renames over an older file). On the 146 MB benchmark input (a 53 MB log) it cost 1-4 % of the
//   conversion: 0.327 s against 0.324 s best of 10, 0.35 s against 0.34 s median, interleaved.
namespace kestravel {
namespace {

std::error_code last_error() noexcept {
    return {errno, std::system_category()};
}

// One named temporary file that the signal handler must remove: read by the handler on any thread while its owner
// may change it, so every field is atomic and `version` is odd while the owner writes the others.
struct TemporarySlot {
    std::atomic<bool> taken{false};
    std::atomic<std::uint32_t> version{0};
    std::atomic<int> folder{-1};
    std::array<std::atomic<char>, NAME_MAX + 1> name{};
};

// As many slots as conversions can hold named temporary files at once; a writer finding none free waits for one.
constexpr std::size_t slot_count = 256;
std::array<TemporarySlot, slot_count> temporary_slots;

// Sets `slot` to name `file` in `folder` (-1: nothing); only its owner calls it.
void set_slot(TemporarySlot& slot, int folder, const std::string& file) noexcept {
    slot.version.fetch_add(1, std::memory_order_acq_rel);
    slot.folder.store(folder, std::memory_order_relaxed);
    for (std::size_t i = 0; i <= file.size() && i < slot.name.size(); ++i) {
        slot.name[i].store(i < file.size() ? file[i] : '\0', std::memory_order_relaxed);
    }
    slot.version.fetch_add(1, std::memory_order_release);
}

// Removes the temporary file `slot` names, if a consistent name can be read; async-signal-safe.
void remove_listed(const TemporarySlot& slot) noexcept {
    const std::uint32_t before = slot.version.load(std::memory_order_acquire);
    const int folder = slot.folder.load(std::memory_order_relaxed);
    if ((before & 1U) != 0 || folder < 0) {
        return;
    }
    std::array<char, NAME_MAX + 1> name{};
    // Acquire loads keep the second reading of `version` after the name's, as a fence would.
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        name[i] = slot.name[i].load(std::memory_order_acquire);
    }
    if (slot.version.load(std::memory_order_relaxed) == before) {
        ::unlinkat(folder, name.data(), 0);
    }
}

// Removes every listed temporary file, then lets the signal end the program as it would have; async-signal-safe.
extern "C" void remove_temporaries_and_die(int signal) {
    const int saved = errno;
    for (const TemporarySlot& slot : temporary_slots) {
        remove_listed(slot);
    }
    errno = saved;
    // SA_RESETHAND restored the default action and SA_NODEFER left the signal unblocked: this ends the process.
    ::raise(signal);
}

// Makes SIGINT, SIGTERM and SIGHUP remove the listed temporary files first; a signal the program was started
// ignoring stays ignored. Done once, at the first write.
void handle_interruptions() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = remove_temporaries_and_die;
            action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
            sigemptyset(&action.sa_mask);
            struct sigaction previous {};
            if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
                ::sigaction(signal, &action, nullptr);
            }
        }
    });
}

// A named temporary file listed for the signal handler while this object lives; the file itself is its owner's.
class ListedTemporary {
public:
    ListedTemporary(int folder, const std::string& file) noexcept {
        for (;; std::this_thread::yield()) {
            for (TemporarySlot& slot : temporary_slots) {
                if (!slot.taken.exchange(true, std::memory_order_acquire)) {
                    slot_ = &slot;
                    set_slot(slot, folder, file);
                    return;
                }
            }
        }
    }
    ListedTemporary(const ListedTemporary&) = delete;
    ListedTemporary& operator=(const ListedTemporary&) = delete;
    ~ListedTemporary() {
        set_slot(*slot_, -1, "");
        slot_->taken.store(false, std::memory_order_release);
    }

private:
    TemporarySlot* slot_ = nullptr;
};

// Returns `file` followed by a tag no other conversion, thread or process is likely to pick, as
// NAME.<16 hex digits>.tmp; creation with O_EXCL or linkat settles the rare clash.
std::string temporary_name(const std::string& file) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::uint64_t tag = random() ^ (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = file + ".";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += digits[(tag >> shift) & 0xF];
    }
    return name + ".tmp";
}

// Returns whether `entry` is a temporary name of `file`: `file` followed by ".<16 hex digits>.tmp".
bool is_temporary_of(std::string_view entry, std::string_view file) {
    constexpr std::size_t tag = 1 + 16 + 4;
    if (entry.size() != file.size() + tag || !entry.starts_with(file) || !entry.ends_with(".tmp") ||
        entry[file.size()] != '.') {
        return false;
    }
    return entry.substr(file.size() + 1, 16).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the temporary file `entry` in `folder` when no living writer holds its lock; never fails.
void remove_if_abandoned(int folder, const char* entry) noexcept {
    const int fd = ::openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    struct stat named {};
    // The lock is held by the writer for the file's whole life; whoever gets it has found a file left by a process
    // that died. The name must still be the locked file: another cleaner may have removed it meanwhile.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::fstatat(folder, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
        ::unlinkat(folder, entry, 0);
    }
    ::close(fd);
}

// Removes the temporary files of `file` in `folder_path` that interrupted conversions left; never fails.
void remove_abandoned_temporaries(int folder, const std::filesystem::path& folder_path, const std::string& file) {
    DIR* listing = ::opendir(folder_path.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (is_temporary_of(entry->d_name, file)) {
            remove_if_abandoned(folder, entry->d_name);
        }
    }
    ::closedir(listing);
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

Result<void> write_pieces(int fd, std::span<const std::span<const std::byte>> pieces) {
    for (const auto piece : pieces) {
        if (Result<void> written = write_all(fd, piece); !written) {
            return written;
        }
    }
    return {};
}

// Writes `pieces` and has them reach the disk before the file gets its final name; fails with the system's error.
Result<void> write_durably(int fd, std::span<const std::span<const std::byte>> pieces) {
    if (Result<void> written = write_pieces(fd, pieces); !written) {
        return written;
    }
    return ::fdatasync(fd) == 0 ? Result<void>{} : fail_os(last_error());
}

// An open descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

    // Closes the descriptor now; fails with the system's error, which a network file system may give for a delayed
    // write.
    Result<void> close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? Result<void>{} : fail_os(last_error());
    }

private:
    int fd_;
};

// Links the unnamed file `fd` in `folder` as `file`: directly when the name is free, else under a temporary name
// that is renamed over it. Fails with the system's error and then leaves no name behind.
Result<void> link_unnamed(int fd, int folder, const std::string& file) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, file.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return fail_os(last_error());
    }
    for (int attempt = 0;; ++attempt) {
        const std::string temporary = temporary_name(file);
        const ListedTemporary listed(folder, temporary);
        if (::linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST && attempt < 8) {
                continue;
            }
            return fail_os(last_error());
        }
        if (::renameat(folder, temporary.c_str(), folder, file.c_str()) != 0) {
            const std::error_code error = last_error();
            ::unlinkat(folder, temporary.c_str(), 0);
            return fail_os(error);
        }
        return {};
    }
}

// Writes `pieces` to an unnamed file in `folder` and links it as `file`; returns nothing when the file system offers
// no unnamed files, else the outcome.
std::optional<Result<void>> write_unnamed(int folder, const std::string& file,
                                          std::span<const std::span<const std::byte>> pieces) {
    // An unnamed file is linked in through /proc, which a chroot or container may lack.
    if (::access("/proc/self/fd", X_OK) != 0) {
        return std::nullopt;
    }
    Descriptor fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return std::nullopt;
        }
        return fail_os(last_error());
    }
    // Locked before it has a name, so that a cleaner never takes the name for an abandoned one.
    ::flock(fd.get(), LOCK_EX);
    if (Result<void> written = write_durably(fd.get(), pieces); !written) {
        return written;
    }
    return link_unnamed(fd.get(), folder, file);
}

// Creates, locks and lists a new temporary file beside `file` in `folder`; returns its descriptor and name, or fails
// with the system's error.
Result<std::pair<int, std::string>> create_named(int folder, const std::string& file,
                                                 std::unique_ptr<ListedTemporary>& listed) {
    for (int attempt = 0;; ++attempt) {
        std::string temporary = temporary_name(file);
        listed = std::make_unique<ListedTemporary>(folder, temporary);
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 8)) {
            return fail_os(last_error());
        }
        struct stat info {};
        // A cleaner that took the name for abandoned before the lock was set has removed it: pick another.
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
            return std::pair{fd, std::move(temporary)};
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Writes `pieces` under a new temporary name in `folder` and renames it to `file`; fails with the system's error and
// then removes the temporary file.
Result<void> write_named(int folder, const std::string& file, std::span<const std::span<const std::byte>> pieces) {
    std::unique_ptr<ListedTemporary> listed;
    const Result<std::pair<int, std::string>> created = create_named(folder, file, listed);
    if (!created) {
        return std::unexpected(created.error());
    }
    Descriptor fd(created->first);
    const std::string& temporary = created->second;
    Result<void> written = write_durably(fd.get(), pieces);
    if (written && ::renameat(folder, temporary.c_str(), folder, file.c_str()) != 0) {
        written = fail_os(last_error());
    }
    if (!written) {
        ::unlinkat(folder, temporary.c_str(), 0);
    }
    // Closed only now: the lock it holds tells cleaners that the name is in use until it is gone.
    const Result<void> closed = fd.close();
    return written ? closed : written;
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& path,
                                  std::span<const std::span<const std::byte>> pieces) {
    handle_interruptions();
    const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
    const std::string file = path.filename().string();
    if (file.size() + 1 + 16 + 4 > NAME_MAX) {
        return fail_os(std::make_error_code(std::errc::filename_too_long));
    }
    const Descriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return fail_os(last_error());
    }
    remove_abandoned_temporaries(folder.get(), folder_path, file);
    if (std::optional<Result<void>> unnamed = write_unnamed(folder.get(), file, pieces)) {
        return *unnamed;
    }
    return write_named(folder.get(), file, pieces);
}

}  // namespace kestravel
