#include "motec/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "motec/descriptor_posix.hpp"
#include "motec/swept_folders.hpp"
#include "motec/temporary_name.hpp"
#include "motec/write_calls.hpp"

// A log reaches its final name in one step, and an interrupted conversion leaves nothing behind:
// - Where the file system offers O_TMPFILE, the log is written to a file without a name, which the kernel frees
//   however the process ends. Complete, it is linked in under its final name, or, when that name exists, under a
//   temporary name that is then renamed over it.
// - Elsewhere it is written under a temporary name (motec/temporary_name.hpp) and renamed.
// - The writer of a temporary file holds a lock on it for the file's whole life. A process killed outright (SIGKILL,
//   power loss) leaves it unlocked, and the first write of a later run into that folder removes it. The lock is an
//   open file description lock on a writable descriptor, which NFS supports as well; where there are no locks at
//   all, nothing is ever taken for abandoned.
// - A program that handles interrupts calls remove_temporaries_for_exit before it ends; creating a named temporary
//   file and that clean-up exclude each other, so none escapes it.
// - The data reach the disk (fdatasync) before the file gets its final name, and the folder after it. Without the
//   first, a power loss can leave the name on an empty or partial file: ext4 and xfs write a new file's data after
//   the link or rename that names it. Without the second, a power loss can undo a rename already reported done.
namespace kestravel {
namespace {

// The named temporary files of this process that are still to be renamed or removed, and whether the clean-up has
// run; never destroyed, since a detached conversion may still write while the program exits. An entry lives only while
// an older log is replaced, or where the file system offers no unnamed files.
struct LiveTemporaries {
    std::mutex mutex;
    bool cleaned_up = false;
    std::vector<std::pair<int, std::string>> files;  // folder descriptor, name
};
LiveTemporaries& live = *new LiveTemporaries;

// A named temporary file created by create_listed, listed for the clean-up while this object lives; the file itself
// is its creator's to rename or remove, before this goes.
class ListedTemporary {
public:
    ListedTemporary(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ListedTemporary(const ListedTemporary&) = delete;
    ListedTemporary& operator=(const ListedTemporary&) = delete;
    ~ListedTemporary() {
        if (listed_) {
            const std::lock_guard guard(live.mutex);
            std::erase(live.files, std::pair{folder_, name_});
        }
    }
    const char* name() const noexcept { return name_.c_str(); }

    // Calls `create`, which makes this name in the folder and returns -1 with errno set when it cannot, and lists
    // the name when it did; returns what `create` returned, or -1 with ECANCELED once the clean-up has run.
    template <class Create>
    int create_listed(Create create) {
        const std::lock_guard guard(live.mutex);
        if (live.cleaned_up) {
            errno = ECANCELED;
            return -1;
        }
        live.files.emplace_back(folder_, name_);  // may throw, while nothing is created yet
        const int created = create();
        if (created < 0) {
            live.files.pop_back();
        }
        listed_ = created >= 0;
        return created;
    }

private:
    int folder_;
    std::string name_;
    bool listed_ = false;
};

// Returns 0 once this open file description holds a lock on the whole of `fd`, else -1 with errno: EAGAIN when
// another one holds it, ENOLCK or EINVAL where the file system has no locks.
int lock(int fd) noexcept {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole);
}

// Returns whether the writer of the new temporary file `fd` holds it: locked, unless the file system has no locks,
// and still named. A sweeper that took it for abandoned in the moment before the lock has it, and removes it.
bool hold(int fd) noexcept {
    struct stat info {};
    const bool taken = lock(fd) != 0 && (errno == EAGAIN || errno == EACCES);
    return !taken && ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

// Removes the temporary file `name` in `folder` when no writer holds its lock; never fails.
void remove_if_abandoned(int folder, const char* name) noexcept {
    const Descriptor fd(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    // The name must still be the locked file: another sweeper may have removed it, and a writer then made a new one.
    if (fd.get() >= 0 && lock(fd.get()) == 0 && ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
        ::unlinkat(folder, name, 0);
    }
}

// Removes the abandoned temporary files of final names ending with `extension` in `folder`, the first time this
// process writes such a name there; never fails.
void sweep(int folder, std::string_view extension) noexcept {
    struct stat info {};
    if (::fstat(folder, &info) != 0 ||
        !swept_folders::first_time(std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" +
                                   std::string(extension))) {
        return;
    }
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        // Only regular files: opening a device or a pipe for writing could have effects of its own.
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
            temporary::is_temporary<char>(entry->d_name, extension)) {
            remove_if_abandoned(folder, entry->d_name);
        }
    }
    ::closedir(listing);
}

// Returns the longest file name that `folder` takes, in bytes: most file systems take 255, eCryptfs 143.
std::size_t longest_name(int folder) noexcept {
    const long longest = ::fpathconf(folder, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : temporary::name_max;
}

// How many bytes a call hands the system at most. A larger call lets the page cache take the log in 2 MB folios, and
// here the copy into those ran slower: 8 MiB calls spent 3.1 times the kernel samples of 1 MiB calls in the copy, and
// the whole write 1.8 times (eight conversions of a 53 MB log each, `perf record`).
constexpr std::size_t WRITE_STEP = std::size_t{1} << 20;

// How many written bytes go before the disk is asked to start taking them, so that the sync after the last call waits
// for less: a 53 MB log's fdatasync took 0.049 to 0.063 s with this, 0.055 to 0.084 s without (five runs each).
constexpr std::size_t WRITEBACK_STEP = std::size_t{8} << 20;

// Writes `pieces` in order with few calls, WRITE_STEP bytes each at most (a write per piece made ~190 calls for a
// log), a larger piece cut across calls, asking the disk to start taking each WRITEBACK_STEP of bytes while the next
// are copied. Fails with the system's error, and with an input/output error when the system takes no byte without
// naming one, which would otherwise repeat for ever.
Result<void> write_pieces(int fd, std::span<const std::span<const std::byte>> pieces) {
    std::vector<std::span<const std::byte>> call;
    std::vector<iovec> vectors;
    write_calls::Position position;
    std::uint64_t at = 0;
    std::uint64_t handed_on = 0;
    while (write_calls::next(pieces, position, WRITE_STEP, IOV_MAX, call) != 0) {
        vectors.clear();
        for (const std::span<const std::byte> bytes : call) {
            // writev only reads through iov_base; the cast is the system interface's, not a write.
            vectors.push_back({const_cast<std::byte*>(bytes.data()), bytes.size()});
        }
        const ssize_t written = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_os(last_error());
        }
        if (written == 0) {
            return fail_os(std::make_error_code(std::errc::io_error));
        }
        at += static_cast<std::uint64_t>(written);
        if (at - handed_on >= WRITEBACK_STEP) {
            ::sync_file_range(fd, static_cast<off_t>(handed_on), static_cast<off_t>(at - handed_on),
                              SYNC_FILE_RANGE_WRITE);
            handed_on = at;
        }
        // A short write (a full disk or a size limit comes next) resumes where the system stopped.
        position = write_calls::advanced(pieces, position, static_cast<std::size_t>(written));
    }
    return {};
}

// Writes `pieces` and has them reach the disk; fails with the system's error (EFBIG past a file size limit).
Result<void> write_durably(int fd, std::span<const std::span<const std::byte>> pieces) {
    if (Result<void> written = write_pieces(fd, pieces); !written) {
        return written;
    }
    return ::fdatasync(fd) == 0 ? Result<void>{} : fail_os(last_error());
}

// Renames the temporary file `temporary` in `folder` over `file` in one step; fails with the system's error.
Result<void> replace(int folder, const char* temporary, const std::string& file) {
    return ::renameat(folder, temporary, folder, file.c_str()) == 0 ? Result<void>{} : fail_os(last_error());
}

// Returns the outcome of `fd`'s close once the rename or link that named it is on the disk too.
Result<void> finish(Descriptor& fd, int folder) {
    // A folder that could only be opened without reading cannot be synced (EBADF); its rename stays in the cache.
    if (::fsync(folder) != 0 && errno != EBADF && errno != EINVAL) {
        return fail_os(last_error());
    }
    return fd.close();
}

// Writes `pieces` to an unnamed file in `folder` and links it as `file`, through a temporary name of at most `longest`
// bytes when `file` exists; returns nothing when the file system offers no unnamed files, else the outcome.
std::optional<Result<void>> write_unnamed(int folder, const std::string& file, std::size_t longest,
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
    // Locked before it has a name, so that no sweeper takes that name for an abandoned file; where the file system
    // has no locks, no sweeper takes any.
    lock(fd.get());
    if (Result<void> written = write_durably(fd.get(), pieces); !written) {
        return written;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder, file.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return finish(fd, folder);
    }
    if (errno != EEXIST) {
        return fail_os(last_error());
    }
    // The name is taken: link the file under a temporary name and rename that over it.
    for (int attempt = 0; attempt < temporary::name_attempts; ++attempt) {
        ListedTemporary listed(folder, temporary::name<char>(file, longest));
        if (listed.create_listed(
                [&] { return ::linkat(AT_FDCWD, self.c_str(), folder, listed.name(), AT_SYMLINK_FOLLOW); }) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return fail_os(last_error());
        }
        if (Result<void> replaced = replace(folder, listed.name(), file); !replaced) {
            ::unlinkat(folder, listed.name(), 0);
            return replaced;
        }
        return finish(fd, folder);
    }
    return fail_os(std::make_error_code(std::errc::file_exists));
}

// Writes `pieces` under a new temporary name of at most `longest` bytes in `folder` and renames it to `file`; fails
// with the system's error and then has removed the temporary file.
Result<void> write_named(int folder, const std::string& file, std::size_t longest,
                         std::span<const std::span<const std::byte>> pieces) {
    for (int attempt = 0; attempt < temporary::name_attempts; ++attempt) {
        ListedTemporary listed(folder, temporary::name<char>(file, longest));
        Descriptor fd(listed.create_listed(
            [&] { return ::openat(folder, listed.name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
        if (fd.get() < 0 && errno != EEXIST) {
            return fail_os(last_error());
        }
        // A file this writer does not hold is a sweeper's, which removes it: pick another name.
        if (fd.get() < 0 || !hold(fd.get())) {
            continue;
        }
        Result<void> written = write_durably(fd.get(), pieces);
        if (written) {
            written = replace(folder, listed.name(), file);
        }
        if (!written) {
            ::unlinkat(folder, listed.name(), 0);
            return written;
        }
        return finish(fd, folder);
    }
    return fail_os(std::make_error_code(std::errc::file_exists));
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& path,
                                  std::span<const std::span<const std::byte>> pieces) {
    const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
    const std::string file = path.filename().string();
    const Descriptor folder = open_folder(folder_path);
    if (folder.get() < 0) {
        return fail_os(last_error());
    }
    // Asked before the log is written, since the rename that would replace the older log would not refuse it.
    if (Result<void> replaceable = may_replace_older(folder.get(), file.c_str()); !replaceable) {
        return replaceable;
    }
    sweep(folder.get(), temporary::extension<char>(file));
    const std::size_t longest = longest_name(folder.get());
    if (std::optional<Result<void>> unnamed = write_unnamed(folder.get(), file, longest, pieces)) {
        return std::move(*unnamed);
    }
    return write_named(folder.get(), file, longest, pieces);
}

void remove_temporaries_for_exit() noexcept {
    const std::lock_guard guard(live.mutex);
    live.cleaned_up = true;
    for (const auto& [folder, name] : live.files) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace kestravel
