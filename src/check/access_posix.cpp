#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "check/check.hpp"
#include "motec/descriptor_posix.hpp"
#include "motec/temporary_name.hpp"

namespace kestravel::check {
namespace {

// Returns the system's error `value` as a failure.
std::unexpected<ConversionError> fail_errno(int value) {
    return fail_os(std::error_code(value, std::system_category()));
}

// Returns the attributes (immutable, append-only, mount root) of `name` in `folder`, without following a link, or 0
// where the system cannot tell them.
std::uint64_t attributes(int folder, const char* name) {
    struct statx info {};
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, 0, &info) != 0) {
        return 0;
    }
    return info.stx_attributes & info.stx_attributes_mask;
}

}  // namespace

Result<void> could_write(const std::filesystem::path& path) {
    // The writer opens the folder as this does, adds a new file to it and names that over any older log; each step's
    // refusal is asked here of the system, in the order the writer meets it.
    const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
    const Descriptor folder = open_folder(folder_path);
    if (folder.get() < 0) {
        return fail_os(last_error());
    }
    // The writer's first question of an older log, asked of the same folder.
    const std::string file = path.filename().string();
    if (Result<void> replaceable = may_replace_older(folder.get(), file.c_str()); !replaceable) {
        return replaceable;
    }
    // access() answers for a read-only file system and an immutable folder as well as for the permissions.
    if (::access(folder_path.c_str(), W_OK | X_OK) != 0) {
        return fail_os(last_error());
    }
    // The writer asks the folder for its longest name too, and the system refuses a longer one only when it is
    // created.
    const long longest_answer = ::fpathconf(folder.get(), _PC_NAME_MAX);
    const std::size_t longest = longest_answer > 0 ? static_cast<std::size_t>(longest_answer) : temporary::name_max;
    if (file.size() > longest) {
        return fail_errno(ENAMETOOLONG);
    }
    struct stat older {};
    if (::fstatat(folder.get(), file.c_str(), &older, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Result<void>{} : fail_os(last_error());
    }
    // The writer renames a temporary name over an older entry. A rename replaces a link itself, not what it leads to,
    // so the entry is looked at unfollowed; it refuses what only trying would otherwise tell: a folder, an immutable
    // or append-only file or folder, and in a sticky folder another user's file in another user's folder (root may).
    if (S_ISDIR(older.st_mode)) {
        return fail_errno(EISDIR);
    }
    if (temporary::name<char>(file, longest).size() > longest) {
        return fail_errno(ENAMETOOLONG);
    }
    constexpr std::uint64_t unmovable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((attributes(folder.get(), file.c_str()) & unmovable) != 0 || (attributes(folder.get(), "") & unmovable) != 0) {
        return fail_errno(EPERM);
    }
    struct stat folder_info {};
    const uid_t user = ::geteuid();
    if (::fstat(folder.get(), &folder_info) == 0 && (folder_info.st_mode & S_ISVTX) != 0 && user != 0 &&
        older.st_uid != user && folder_info.st_uid != user) {
        return fail_errno(EPERM);
    }
    // Nothing is renamed over a mount point, such as a file bound onto the older log's name; the rename meets that
    // after the refusals above. (A device number apart from the folder's would not tell it: overlayfs gives files the
    // numbers of its layers.)
    if ((attributes(folder.get(), file.c_str()) & STATX_ATTR_MOUNT_ROOT) != 0) {
        return fail_errno(EBUSY);
    }
    return {};
}

bool is_access_denied(std::error_code code) noexcept {
    return code.category() == std::system_category() && (code.value() == EACCES || code.value() == EPERM);
}

}  // namespace kestravel::check
