#pragma once

// Quick paths of the cell parsers for the table reader's inner loop: they read
// a cell in place, up to the tab or line end that closes it, and take only the
// plain forms that telemetry is made of. Anything they do not take goes to the
// full parsers, which decide; both must agree on every cell they both take.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestravel::detail {

// A decimal taken apart: up to 19 significant digits and the power of ten that scales them.
struct Decimal {
    std::uint64_t mantissa = 0;
    std::int64_t exponent = 0;
    bool truncated = false;  // more significant digits than the mantissa holds
};

// Stores the float nearest to mantissa * 10^exponent and returns true when a
// double computation proves it; false otherwise. The double is within two of
// its units of the exact value (an exact mantissa times a power of ten rounded
// once, the product rounded once), so unless it lies that close to a midpoint
// between two floats, it rounds to the same float as the exact value. A
// multiplication by 10^-k serves where a division by 10^k would cost the
// reader a long-latency operation per cell.
inline bool quick_float_of(std::uint64_t mantissa, std::int64_t exponent, float& result) noexcept {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr double inverse_powers[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                                1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                                1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
        return false;
    }
    if (mantissa == 0) {
        result = 0.0F;
        return true;
    }
    const auto m = static_cast<double>(mantissa);
    const double value = exponent < 0 ? m * inverse_powers[-exponent] : m * powers[exponent];
    if (value < static_cast<double>(std::numeric_limits<float>::min()) ||
        value > static_cast<double>(std::numeric_limits<float>::max())) {
        return false;
    }
    // The low 29 bits of a double's mantissa are what rounding to float drops;
    // 0x10000000 is exactly half a float unit. Keep clear of it by a margin.
    const std::uint64_t dropped = std::bit_cast<std::uint64_t>(value) & 0x1FFFFFFFULL;
    if (dropped - (0x10000000ULL - 8) <= 16) {
        return false;
    }
    result = static_cast<float>(value);
    return true;
}

inline unsigned digit_at(const char* p) noexcept {
    return static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
}

inline bool is_cell_end(const char* p, const char* end) noexcept {
    return p == end || *p == '\t';
}

// Steps over an optional sign at `p` and returns whether it was a minus.
inline bool take_sign(const char*& p, const char* end) noexcept {
    if (p != end && (*p == '-' || *p == '+')) {
        return *p++ == '-';
    }
    return false;
}

// Reads up to `max_digits` ASCII digits at `p` as a number; returns how many it read.
inline std::int64_t take_small_number(const char*& p, const char* end, std::int64_t max_digits,
                                      std::int64_t& number) noexcept {
    const char* const first = p;
    number = 0;
    while (p != end && digit_at(p) < 10 && p - first < max_digits) {
        number = number * 10 + digit_at(p);
        ++p;
    }
    return p - first;
}

// Reads the run of ASCII digits at `p` into `mantissa` (as mantissa * 10^n +
// digits, wrapping past 19 digits, which callers refuse) and returns how many
// there were. Eight bytes are looked at a time while the cell's line has them,
// since telemetry decimals are long runs of digits.
inline std::int64_t scan_digits(const char*& p, const char* end, std::uint64_t& mantissa) noexcept {
    static constexpr std::uint64_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const char* const first = p;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t values = word ^ (ones * '0');
        // A byte is a digit when its value is at most 9; the sum's top bit
        // marks the rest without carrying into the next byte.
        const std::uint64_t not_digit = (((values & (ones * 0x7F)) + ones * 0x76) | values) & (ones * 0x80);
        const int count = not_digit == 0 ? 8 : std::countr_zero(not_digit) >> 3;
        if (count == 0) {
            return p - first;
        }
        // Put the digits at the top so that the bytes below them read as leading zeros.
        std::uint64_t v = values << (8 * (8 - count));
        v = (v * 10) + (v >> 8);
        v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
             (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
            32;
        mantissa = mantissa * powers[count] + v;
        p += count;
        if (count < 8) {
            return p - first;
        }
    }
    while (p != end && digit_at(p) < 10) {
        mantissa = mantissa * 10 + digit_at(p);
        ++p;
    }
    return p - first;
}

// Returns the end of the cell at `p` (its tab, or `end`) when the cell is
// [+-]digits[.digits][e[+-]digits] with at most 19 digits and a value the
// quick path can round, storing the value; nullptr when the full parser must decide.
inline const char* scan_float32(const char* p, const char* end, float& value) noexcept {
    const bool negative = take_sign(p, end);
    std::uint64_t mantissa = 0;
    std::int64_t digits = scan_digits(p, end, mantissa);
    std::int64_t exponent = 0;
    if (p != end && *p == '.') {
        ++p;
        const std::int64_t fraction_digits = scan_digits(p, end, mantissa);
        digits += fraction_digits;
        exponent = -fraction_digits;
    }
    // 19 digits always fit the mantissa; longer ones are for the full parser.
    if (digits == 0 || digits > 19) {
        return nullptr;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative_power = take_sign(p, end);
        std::int64_t power = 0;
        if (take_small_number(p, end, 4, power) == 0) {
            return nullptr;
        }
        exponent += negative_power ? -power : power;
    }
    if (!is_cell_end(p, end) || !quick_float_of(mantissa, exponent, value)) {
        return nullptr;
    }
    value = negative ? -value : value;
    return p;
}

// Returns the end of the cell at `p` when the cell is [+-]digits with a value
// that fits `Int`, storing the value; nullptr when the full parser must decide.
template <typename Int>
inline const char* scan_int(const char* p, const char* end, Int& value) noexcept {
    static_assert(sizeof(Int) <= 4);
    const bool negative = take_sign(p, end);
    std::int64_t magnitude = 0;
    if (take_small_number(p, end, 10, magnitude) == 0 || !is_cell_end(p, end)) {
        return nullptr;
    }
    const std::int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value < std::numeric_limits<Int>::min() || signed_value > std::numeric_limits<Int>::max()) {
        return nullptr;
    }
    value = static_cast<Int>(signed_value);
    return p;
}

}  // namespace kestravel::detail
