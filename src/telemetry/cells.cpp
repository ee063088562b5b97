#include "telemetry/cells.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fast_float/fast_float.h>

#include "telemetry/error.hpp"

namespace kestravel {
namespace {

// Reads a [+-]digits cell whose grammar is checked already, letting
// from_chars decide the range; it reads the '-' itself so that the most
// negative value fits, but would take a second sign after our own '+'.
template <typename Int>
bool integer_in_range(CellText cell, Int& value) noexcept {
    const char* start = cell.first != cell.last && *cell.first == '+' ? cell.first + 1 : cell.first;
    const auto [end, ec] = std::from_chars(start, cell.last, value);
    return ec == std::errc{} && end == cell.last;
}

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

// Stores the magnitude of inf, infinity or nan in any case and returns true;
// false for any other text.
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

// Stores the float nearest to mantissa * 10^exponent and returns true when a
// double computation proves it (see rounds_to_float); false otherwise. A
// multiplication by 10^-k serves where a division by 10^k would be slower.
bool quick_float_of(std::uint64_t mantissa, std::int64_t exponent, float& result) noexcept {
    // 10^22 is the largest power of ten that a double holds exactly.
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr double inverse_powers[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                                1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                                1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    // 2^53: every mantissa up to it is a double exactly.
    if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
        return false;
    }
    const auto m = static_cast<double>(mantissa);
    return rounds_to_float(exponent < 0 ? m * inverse_powers[-exponent] : m * powers[exponent], result);
}

// Returns the power of ten of an exponent part ([eE][+-]digits) at `p`, which
// it steps over, or nothing when the part is malformed; powers past a few
// thousand make infinity or zero anyway, so they saturate.
std::optional<std::int64_t> take_exponent(const char*& p, const char* last) noexcept {
    ++p;  // the e or E
    const bool negative = p != last && *p == '-';
    p += p != last && (*p == '-' || *p == '+') ? 1 : 0;
    std::int64_t power = 0;
    const char* const digits = p;
    for (; p != last && static_cast<unsigned char>(*p - '0') < 10; ++p) {
        power = std::min<std::int64_t>(power * 10 + (*p - '0'), 100'000);
    }
    if (p == digits) {
        return std::nullopt;
    }
    return negative ? -power : power;
}

// Stores the magnitude of an unsigned decimal (digits with at most one point
// and at least one digit, then optionally an exponent part) and returns true;
// false when `body` is not one. Up to 19 digits with a small exponent are
// rounded through a double when that is proven exact, the rest by fast_float.
bool read_decimal(CellText body, float& magnitude) noexcept {
    const char* p = body.first;
    std::uint64_t mantissa = 0;
    std::size_t digits = bytes::take_digits(p, body.last, body.readable_end, mantissa);
    std::int64_t exponent = 0;
    if (p != body.last && *p == '.') {
        ++p;
        const std::size_t fraction = bytes::take_digits(p, body.last, body.readable_end, mantissa);
        digits += fraction;
        exponent = -static_cast<std::int64_t>(fraction);
    }
    if (digits == 0) {
        return false;
    }
    if (p != body.last && (*p == 'e' || *p == 'E')) {
        const auto power = take_exponent(p, body.last);
        if (!power) {
            return false;
        }
        exponent += *power;
    }
    if (p != body.last) {
        return false;
    }
    if (digits <= 19 && quick_float_of(mantissa, exponent, magnitude)) {  // 19 digits always fit the mantissa
        return true;
    }
    // fast_float rounds to nearest-even and saturates to infinity or zero; the
    // grammar checked above keeps its extensions (nan(...), hex) out.
    const auto [stop, ec] = fast_float::from_chars(body.first, body.last, magnitude);
    return stop == body.last && (ec == std::errc{} || ec == std::errc::result_out_of_range);
}

}  // namespace

namespace cell_fallback {

bool integer(CellText cell, std::int16_t& value) noexcept {
    return integer_in_range(cell, value);
}

bool integer(CellText cell, std::int32_t& value) noexcept {
    return integer_in_range(cell, value);
}

bool integer(CellText cell, std::uint64_t& value) noexcept {
    return integer_in_range(cell, value);
}

bool float32(CellText cell, float& value) noexcept {
    const char* body = cell.first;
    const bool negative = body != cell.last && *body == '-';
    body += body != cell.last && (*body == '-' || *body == '+') ? 1 : 0;
    float magnitude = 0.0F;
    if (!read_decimal(CellText{body, cell.last, cell.readable_end}, magnitude) &&
        !read_word(std::string_view(body, static_cast<std::size_t>(cell.last - body)), magnitude)) {
        return false;
    }
    value = negative ? -magnitude : magnitude;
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
