#include <cerrno>

#include "telemetry/error.hpp"

namespace kestravel {

std::error_code last_error() noexcept {
    return {errno, std::system_category()};
}

}  // namespace kestravel
