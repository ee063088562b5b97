#include <windows.h>

#include "check/check.hpp"

namespace kestravel::check {

bool is_access_denied(std::error_code code) noexcept {
    // Another program holding the file without sharing it is, to the driver, access denied as much as a protected
    // folder is.
    if (code.category() != std::system_category()) {
        return false;
    }
    const int value = code.value();
    return value == ERROR_ACCESS_DENIED || value == ERROR_SHARING_VIOLATION || value == ERROR_LOCK_VIOLATION;
}

}  // namespace kestravel::check
