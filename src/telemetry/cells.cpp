#include "telemetry/cells.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include <fast_float/fast_float.h>

#include "telemetry/error.hpp"

namespace kestravel {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) noexcept {
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lowered != lower_word[i]) {
            return false;
        }
    }
    return true;
}

// Stores the magnitude of inf, infinity or nan in any case and returns true; false for any other text.
bool read_word(std::string_view text, float& magnitude) noexcept {
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        magnitude = std::numeric_limits<float>::infinity();
        return true;
    }
    if (equals_ignoring_case(text, "nan")) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    return false;
}

// Steps `p` over the digits of `body` from `p` on and returns how many there were.
std::size_t skip_digits(const char*& p, CellText body) noexcept {
    std::uint64_t ignored = 0;
    return bytes::take_digits(p, body.last, ignored);
}

// Returns whether `body` is an unsigned decimal: digits with at most one point and at least one digit, then optionally
// e or E, [+-] and digits.
bool is_decimal(CellText body) noexcept {
    const char* p = body.first;
    std::size_t digits = skip_digits(p, body);
    if (p != body.last && *p == '.') {
        ++p;
        digits += skip_digits(p, body);
    }
    if (digits == 0) {
        return false;
    }
    if (p != body.last && (*p == 'e' || *p == 'E')) {
        ++p;
        p += p != body.last && (*p == '-' || *p == '+') ? 1 : 0;
        if (skip_digits(p, body) == 0) {
            return false;
        }
    }
    return p == body.last;
}

}  // namespace

namespace cell_fallback {

bool magnitude(CellText digits, std::uint64_t& value) noexcept {
    const auto [end, ec] = std::from_chars(digits.first, digits.last, value);
    return ec == std::errc{} && end == digits.last;
}

bool float_cell(const char* first, const char* last, float& value) noexcept {
    const auto [negative, body] = split_sign(CellText{first, last, last});
    float magnitude = 0.0F;
    if (is_decimal(body)) {
        // fast_float rounds to nearest-even and saturates to infinity or zero; the grammar checked first keeps its
        // extensions (nan(...), hex) out.
        const auto [stop, ec] = fast_float::from_chars(body.first, body.last, magnitude);
        if (stop != body.last || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
            return false;
        }
    } else if (!read_word(std::string_view(body.first, static_cast<std::size_t>(body.last - body.first)), magnitude)) {
        return false;
    }
    value = with_sign(magnitude, negative);
    return true;
}

}  // namespace cell_fallback

const char* parse_failure_message(SampleKind kind) noexcept {
    switch (kind) {
        case SampleKind::Int16:
            return messages::parse_int16;
        case SampleKind::Int32:
            return messages::parse_int32;
        case SampleKind::Float32:
            return messages::parse_float;
    }
    return messages::internal;
}

}  // namespace kestravel
