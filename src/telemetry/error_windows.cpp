#include <windows.h>

#include "telemetry/error.hpp"

namespace kestravel {

std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace kestravel
