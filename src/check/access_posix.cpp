#include <unistd.h>

#include <cerrno>

#include "check/check.hpp"

namespace kestravel::check {

Result<void> could_write(const std::filesystem::path& path) {
    // The writer makes a new file in the folder and names it over any older log, which the folder's write and search
    // permissions decide.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return fail_os(std::error_code(errno, std::system_category()));
    }
    return {};
}

bool is_access_denied(std::error_code code) noexcept {
    return code.category() == std::system_category() && (code.value() == EACCES || code.value() == EPERM);
}

}  // namespace kestravel::check
