#include <cerrno>

#include "check/check.hpp"

namespace kestravel::check {

bool is_access_denied(std::error_code code) noexcept {
    return code.category() == std::system_category() && (code.value() == EACCES || code.value() == EPERM);
}

}  // namespace kestravel::check
