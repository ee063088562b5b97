#include "telemetry/error.hpp"

#include <cstdlib>

namespace kestravel {
namespace {

class ConversionCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "conversion"; }
    std::string message(int) const override { return "conversion failed"; }
};

}  // namespace

void fatal_stop(const char* message) noexcept {
    print_error_line(message);
    std::_Exit(101);
}

void print_error_line(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

const std::error_category& conversion_category() noexcept {
    static const ConversionCategory category;
    return category;
}

}  // namespace kestravel
