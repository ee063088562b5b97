#pragma once

// The questions of the file system that the writer and the checker, which asks what the writer will meet, share.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "telemetry/descriptor_posix.hpp"
#include "telemetry/error.hpp"

namespace kestravel {

// Returns the folder at `path` opened as the writer opens it: for reading, to be listed and synced, or, where it may
// not be read but may still be written, for its path alone. The descriptor is negative, with errno set, when it cannot
// be opened.
inline Descriptor open_folder(const std::filesystem::path& path) {
    int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 && errno == EACCES) {
        opened = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return Descriptor(opened);
}

// Returns nothing when the entry `name` in `folder` is no regular file (a link itself is not followed) or one that
// this process's effective user may write; fails with the system's refusal otherwise, EACCES for a read-only file
// (which root may write). The system refuses to empty a file its user may not write, so the writer does not replace
// one either, though a rename over it would go through; the checker asks the same.
inline Result<void> may_replace_older(int folder, const char* name) {
    struct stat older {};
    if (::fstatat(folder, name, &older, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(older.st_mode)) {
        return {};
    }
    return ::faccessat(folder, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? Result<void>{}
                                                                                  : fail_os(last_error());
}

}  // namespace kestravel
