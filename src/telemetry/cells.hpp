#pragma once

// The grammar of telemetry cells, one function per kind of cell: 16- and 32-bit integers, 32-bit floats and the
// unsigned 64-bit step counter. Each is the only reader of its kind: its quick path takes the forms telemetry is made
// of, which it can check and round itself, and hands anything else to its exact fallback, which decides the rest of the
// grammar on the same bytes. The table reader and every test call these same functions.

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "motec/samples.hpp"
#include "telemetry/bytes.hpp"

namespace kestravel {

// One cell in place: its bytes [first, last), and how far past them the buffer may be read (at least to `last`), so
// that byte scans can take whole words; the bytes after `last` never change how the cell reads.
struct CellText {
    const char* first;
    const char* last;
    const char* readable_end;
};

// A cell split after its sign: whether that was a '-', and the rest.
struct SignedCell {
    bool negative;
    CellText body;
};

// Returns the cell split after its one leading '+' or '-', if it has one; every kind of cell reads its sign here.
inline SignedCell split_sign(CellText cell) noexcept {
    const bool has_sign = cell.first != cell.last && (*cell.first == '-' || *cell.first == '+');
    return {has_sign && *cell.first == '-', CellText{cell.first + (has_sign ? 1 : 0), cell.last, cell.readable_end}};
}

// Returns `magnitude` with its sign bit set when `negative`; setting the bit directly keeps the sign a NaN was written
// with.
inline float with_sign(float magnitude, bool negative) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | (negative ? 0x80000000U : 0U));
}

// The integer kinds of cell: a [+-]digits text within the type's range, a minus sign only where the type is signed.
template <typename Value>
concept IntegerCell =
    std::same_as<Value, std::int16_t> || std::same_as<Value, std::int32_t> || std::same_as<Value, std::uint64_t>;

namespace cell_fallback {

// Store the value of what the quick paths leave and return whether it reads; out of line, since telemetry seldom needs
// them. `magnitude` takes a run of more than 19 digits, which only from_chars range-checks exactly; `float_cell` any
// float text [first, last) but a short plain decimal whose rounding the quick path proved. The cell comes as two
// pointers, which travel in registers, so that the quick path's caller spills nothing for a call it seldom makes.
bool magnitude(CellText digits, std::uint64_t& value) noexcept;
bool float_cell(const char* first, const char* last, float& value) noexcept;

}  // namespace cell_fallback

// Stores the float nearest to mantissa / 10^scale (a whole mantissa below 10^15, a scale up to 15) and returns true;
// false when that takes more than one division, for the exact fallback to decide.
inline bool quotient_to_float(double mantissa, std::size_t scale, float& result) noexcept {
    static constexpr double POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // Both operands are exact doubles (below 2^53), so the quotient is the exact value rounded once, and it is 0 or
    // lies between 10^-15 and 10^15, where every float is normal.
    const double quotient = mantissa / POWERS[scale];
    // Rounding it again to float gives the float nearest the exact value, since no midpoint between two floats (each a
    // double) can lie strictly between a value and its nearest double; only a quotient that is itself such a midpoint
    // is ambiguous. The low 29 bits of a double's mantissa (52 - 23) are what rounding to float drops; 0x10000000 is
    // half a unit.
    if ((std::bit_cast<std::uint64_t>(quotient) & 0x1FFFFFFFU) == 0x10000000U) {
        return false;
    }
    result = static_cast<float>(quotient);
    return true;
}

// Stores in `value` the value of a [+-]digits cell (no minus for the unsigned step counter) within the type's range and
// returns true; false for any other cell. Up to 19 digits are read in one pass and range-checked here; longer runs
// (leading zeros) go to the exact fallback.
template <IntegerCell Value>
inline bool read_cell(CellText cell, Value& value) noexcept {
    const auto [negative, body] = split_sign(cell);
    if (negative && !std::numeric_limits<Value>::is_signed) {
        return false;
    }
    const char* p = body.first;
    std::uint64_t magnitude = 0;
    const std::size_t digits = bytes::take_digits(p, body.last, magnitude);
    if (digits == 0 || p != body.last) {
        return false;
    }
    if (digits > 19 && !cell_fallback::magnitude(body, magnitude)) [[unlikely]] {  // 19 digits always fit 64 bits
        return false;
    }
    // The most negative value's magnitude is one more than the largest value.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<Value>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return false;
    }
    value = negative ? static_cast<Value>(0 - magnitude) : static_cast<Value>(magnitude);
    return true;
}

// Stores the value of a cell of an optional '-' then digits with at most one point, 1 to 16 bytes with 16 readable, and
// returns true when its rounding is proven; false hands the cell to the exact fallback. No branch depends on the
// digits.
inline bool read_short_decimal(CellText cell, float& value) noexcept {
    const auto length = static_cast<std::size_t>(cell.last - cell.first);
    double mantissa = 0;
    std::size_t scale = 0;
    float magnitude = 0.0F;
    // The length wraps for an empty cell, which is then too long.
    if (!(cell.readable_end - cell.first >= 16 && length - 1 < 16 &&
          bytes::short_decimal(cell.first, length, mantissa, scale) && quotient_to_float(mantissa, scale, magnitude))) {
        return false;
    }
    value = with_sign(magnitude, *cell.first == '-');
    return true;
}

// Stores in `value` the nearest binary32 of a decimal cell ([+-], digits with at most one point and at least one digit,
// then optionally e or E, [+-] and digits) or of inf, infinity or nan in any case after the sign, and returns true;
// false for any other text. Overflow gives a signed infinity, underflow a signed zero. Two tiers: the quick path takes
// what telemetry is made of, up to 16 bytes of a minus, digits and a point; the fallback decides the rest of the
// grammar and rounds exactly. A third tier between them (a double computation for up to 19 digits and exponents up to
// 22) was cut, since exponent cells are rare: without it a conversion of the 72,000-row stage runs 0.5 % fewer
// instructions (callgrind, 2,173 M against 2,184 M).
inline bool read_cell(CellText cell, float& value) noexcept {
    return read_short_decimal(cell, value) || cell_fallback::float_cell(cell.first, cell.last, value);
}

// Returns the failure message for a cell that does not parse as `kind`.
const char* parse_failure_message(SampleKind kind) noexcept;

}  // namespace kestravel
