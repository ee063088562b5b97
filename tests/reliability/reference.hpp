#pragma once

// Slow, exact reference readers for the cell grammars, written from the reference's rules alone (docs/reference.md) and
// sharing nothing with the converter, so that the differential tests compare two independent readings of every cell.

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestravel::reference {

// An unsigned integer of any size, little-endian in 32-bit limbs, with no leading zero limb; only what exact rounding
// needs.
class BigUnsigned {
public:
    BigUnsigned() = default;
    explicit BigUnsigned(std::uint64_t value) {
        for (; value != 0; value >>= 32) {
            limbs_.push_back(static_cast<std::uint32_t>(value));
        }
    }

    bool is_zero() const noexcept { return limbs_.empty(); }

    // Returns the number of bits up to the highest set one; 0 for zero.
    std::int64_t bit_length() const noexcept {
        if (limbs_.empty()) {
            return 0;
        }
        return static_cast<std::int64_t>(32 * limbs_.size()) - std::countl_zero(limbs_.back());
    }

    // Sets this to this * factor + addend.
    void multiply_add(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(carry));
        }
        trim();
    }

    // Sets this to this * 10^count.
    void multiply_pow10(std::int64_t count) {
        for (; count >= 9; count -= 9) {
            multiply_add(1'000'000'000U, 0);
        }
        for (; count > 0; --count) {
            multiply_add(10, 0);
        }
    }

    // Sets this to this * 5^count.
    void multiply_pow5(std::int64_t count) {
        for (; count >= 13; count -= 13) {
            multiply_add(1'220'703'125U, 0);  // 5^13
        }
        for (; count > 0; --count) {
            multiply_add(5, 0);
        }
    }

    // Returns this * 2^bits.
    BigUnsigned shifted_left(std::int64_t bits) const {
        BigUnsigned result;
        if (limbs_.empty()) {
            return result;
        }
        const auto whole = static_cast<std::size_t>(bits / 32);
        const auto part = static_cast<unsigned>(bits % 32);
        result.limbs_.assign(whole, 0);
        std::uint32_t carry = 0;
        for (const std::uint32_t limb : limbs_) {
            result.limbs_.push_back(part == 0 ? limb : (limb << part) | carry);
            carry = part == 0 ? 0 : limb >> (32 - part);
        }
        if (carry != 0) {
            result.limbs_.push_back(carry);
        }
        return result;
    }

    // Subtracts `other`, which must not be larger.
    void subtract(const BigUnsigned& other) {
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            std::int64_t difference =
                std::int64_t{limbs_[i]} - borrow - (i < other.limbs_.size() ? std::int64_t{other.limbs_[i]} : 0);
            borrow = difference < 0 ? 1 : 0;
            limbs_[i] = static_cast<std::uint32_t>(difference + (borrow << 32));
        }
        trim();
    }

    // Divides by `divisor` and returns the remainder.
    std::uint32_t divide_small(std::uint32_t divisor) {
        std::uint64_t remainder = 0;
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            const std::uint64_t current = (remainder << 32) | limbs_[i];
            limbs_[i] = static_cast<std::uint32_t>(current / divisor);
            remainder = current % divisor;
        }
        trim();
        return static_cast<std::uint32_t>(remainder);
    }

    // Returns the value in decimal digits, "0" for zero.
    std::string to_decimal() const {
        BigUnsigned rest = *this;
        std::string digits;
        while (!rest.is_zero()) {
            std::uint32_t chunk = rest.divide_small(1'000'000'000U);
            for (int i = 0; i < 9; ++i, chunk /= 10) {
                digits.push_back(static_cast<char>('0' + chunk % 10));
            }
        }
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
        }
        if (digits.empty()) {
            digits = "0";
        }
        std::ranges::reverse(digits);
        return digits;
    }

    friend std::strong_ordering operator<=>(const BigUnsigned& a, const BigUnsigned& b) noexcept {
        if (a.limbs_.size() != b.limbs_.size()) {
            return a.limbs_.size() <=> b.limbs_.size();
        }
        for (std::size_t i = a.limbs_.size(); i-- > 0;) {
            if (a.limbs_[i] != b.limbs_[i]) {
                return a.limbs_[i] <=> b.limbs_[i];
            }
        }
        return std::strong_ordering::equal;
    }
    friend bool operator==(const BigUnsigned&, const BigUnsigned&) = default;

private:
    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0) {
            limbs_.pop_back();
        }
    }

    std::vector<std::uint32_t> limbs_;
};

// Returns whether `c` is an ASCII digit; never fails.
inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Returns whether `text` is the lowercase `word` in any case; never fails.
inline bool equals_lowercase(std::string_view text, std::string_view word) noexcept {
    return std::ranges::equal(text, word, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// Returns the nearest binary32 to digits * 10^exponent (digits a non-empty decimal string), ties to even, overflow to
// infinity and underflow to zero, without the sign.
inline float round_to_binary32(std::string_view digits, std::int64_t exponent) {
    const auto first = std::min(digits.find_first_not_of('0'), digits.size());
    digits.remove_prefix(first);
    if (digits.empty()) {
        return 0.0F;
    }
    // The value lies in [10^(decade-1), 10^decade): far outside the float range it needs no exact arithmetic (max <
    // 10^39, half the least subnormal > 10^-46).
    const std::int64_t decade = static_cast<std::int64_t>(digits.size()) + exponent;
    if (decade - 1 > 38) {
        return std::numeric_limits<float>::infinity();
    }
    if (decade <= -46) {
        return 0.0F;
    }
    BigUnsigned numerator;
    for (const char c : digits) {
        numerator.multiply_add(10, static_cast<std::uint32_t>(c - '0'));
    }
    BigUnsigned denominator(1);
    if (exponent >= 0) {
        numerator.multiply_pow10(exponent);
    } else {
        denominator.multiply_pow10(-exponent);
    }
    // q = floor(log2(value)).
    std::int64_t q = numerator.bit_length() - denominator.bit_length();
    const bool at_least = q >= 0 ? numerator >= denominator.shifted_left(q) : numerator.shifted_left(-q) >= denominator;
    if (!at_least) {
        --q;
    }
    if (q >= 128) {
        return std::numeric_limits<float>::infinity();
    }
    std::int64_t e = std::max<std::int64_t>(q, -126);
    const std::int64_t shift = 23 - e;
    BigUnsigned a = shift >= 0 ? numerator.shifted_left(shift) : numerator;
    const BigUnsigned b = shift >= 0 ? denominator : denominator.shifted_left(-shift);
    std::uint32_t quotient = 0;
    for (int bit = 25; bit >= 0; --bit) {
        const BigUnsigned step = b.shifted_left(bit);
        if (a >= step) {
            a.subtract(step);
            quotient |= 1U << bit;
        }
    }
    const auto half = a.shifted_left(1) <=> b;
    if (half > 0 || (half == 0 && (quotient & 1U) != 0)) {
        ++quotient;
    }
    if (quotient == (1U << 24)) {
        quotient = 1U << 23;
        ++e;
    }
    if (e > 127) {
        return std::numeric_limits<float>::infinity();
    }
    const std::uint32_t bits =
        quotient < (1U << 23) ? quotient : (static_cast<std::uint32_t>(e + 127) << 23) | (quotient - (1U << 23));
    return std::bit_cast<float>(bits);
}

// Returns the float a cell holds under the float grammar ([+-], digits with at most one point and at least one digit,
// optional [eE][+-]digits; or inf, infinity, nan in any case), or nothing when the grammar refuses it.
inline std::optional<float> float32(std::string_view cell) {
    bool negative = false;
    if (!cell.empty() && (cell.front() == '+' || cell.front() == '-')) {
        negative = cell.front() == '-';
        cell.remove_prefix(1);
    }
    const auto sign = [&](float magnitude) { return negative ? -magnitude : magnitude; };
    if (equals_lowercase(cell, "inf") || equals_lowercase(cell, "infinity")) {
        return sign(std::numeric_limits<float>::infinity());
    }
    if (equals_lowercase(cell, "nan")) {
        return sign(std::numeric_limits<float>::quiet_NaN());
    }
    std::string digits;
    std::int64_t exponent = 0;
    std::size_t at = 0;
    for (; at < cell.size() && is_digit(cell[at]); ++at) {
        digits.push_back(cell[at]);
    }
    if (at < cell.size() && cell[at] == '.') {
        for (++at; at < cell.size() && is_digit(cell[at]); ++at) {
            digits.push_back(cell[at]);
            --exponent;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    if (at < cell.size() && (cell[at] == 'e' || cell[at] == 'E')) {
        ++at;
        bool negative_power = false;
        if (at < cell.size() && (cell[at] == '+' || cell[at] == '-')) {
            negative_power = cell[at] == '-';
            ++at;
        }
        const std::size_t power_first = at;
        std::int64_t power = 0;
        for (; at < cell.size() && is_digit(cell[at]); ++at) {
            // Past ten million the value is infinity or zero for any cell these tests build, so the power saturates
            // there.
            power = std::min<std::int64_t>(power * 10 + (cell[at] - '0'), 10'000'000);
        }
        if (at == power_first) {
            return std::nullopt;
        }
        exponent += negative_power ? -power : power;
    }
    if (at != cell.size()) {
        return std::nullopt;
    }
    return sign(round_to_binary32(digits, exponent));
}

// A sign and a magnitude read by the integer grammars.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// Returns the sign and magnitude of a cell of the form [+-]digits (or [+]digits when `allow_minus` is false) within
// [-limit_below_zero, limit_above_zero], or nothing.
inline std::optional<Integer> integer(std::string_view cell, bool allow_minus, std::uint64_t limit_below_zero,
                                      std::uint64_t limit_above_zero) {
    Integer result;
    if (!cell.empty() && (cell.front() == '+' || (allow_minus && cell.front() == '-'))) {
        result.negative = cell.front() == '-';
        cell.remove_prefix(1);
    }
    if (cell.empty() || !std::ranges::all_of(cell, is_digit)) {
        return std::nullopt;
    }
    // Compare the digits with the limit's as text, so that no digit string overflows.
    cell.remove_prefix(std::min(cell.find_first_not_of('0'), cell.size() - 1));
    const std::string limit = std::to_string(result.negative ? limit_below_zero : limit_above_zero);
    if (cell.size() > limit.size() || (cell.size() == limit.size() && cell > std::string_view(limit))) {
        return std::nullopt;
    }
    for (const char c : cell) {
        result.magnitude = result.magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return result;
}

// Returns the signed value of a cell within [-limit_below_zero, limit_above_zero], or nothing.
inline std::optional<std::int64_t> signed_integer(std::string_view cell, std::uint64_t limit_below_zero,
                                                  std::uint64_t limit_above_zero) {
    const auto read = integer(cell, true, limit_below_zero, limit_above_zero);
    if (!read) {
        return std::nullopt;
    }
    const auto magnitude = static_cast<std::int64_t>(read->magnitude);
    return read->negative ? -magnitude : magnitude;
}

// Returns the 16-bit value of a cell, or nothing.
inline std::optional<std::int16_t> int16(std::string_view cell) {
    const auto value = signed_integer(cell, 32768, 32767);
    return value ? std::optional(static_cast<std::int16_t>(*value)) : std::nullopt;
}

// Returns the 32-bit value of a cell, or nothing.
inline std::optional<std::int32_t> int32(std::string_view cell) {
    const auto value = signed_integer(cell, 2147483648U, 2147483647U);
    return value ? std::optional(static_cast<std::int32_t>(*value)) : std::nullopt;
}

// Returns the unsigned 64-bit step count of a cell ([+]digits), or nothing.
inline std::optional<std::uint64_t> steps(std::string_view cell) {
    const auto read = integer(cell, false, 0, std::numeric_limits<std::uint64_t>::max());
    return read ? std::optional(read->magnitude) : std::nullopt;
}

// Returns the exact decimal text of mantissa * 2^power.
inline std::string exact_decimal(const BigUnsigned& mantissa, std::int64_t power) {
    if (power >= 0) {
        return mantissa.shifted_left(power).to_decimal();
    }
    BigUnsigned scaled = mantissa;
    scaled.multiply_pow5(-power);  // m * 2^-n = m * 5^n / 10^n
    std::string digits = scaled.to_decimal();
    const auto fraction = static_cast<std::size_t>(-power);
    if (digits.size() <= fraction) {
        digits.insert(0, fraction + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - fraction, 1, '.');
    return digits;
}

// Returns the mantissa and power of two of a finite, non-negative float.
inline std::pair<std::uint32_t, std::int64_t> binary_parts(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t field = (bits >> 23) & 0xFF;
    const std::uint32_t fraction = bits & 0x7FFFFF;
    if (field == 0) {
        return {fraction, -149};
    }
    return {fraction | (1U << 23), static_cast<std::int64_t>(field) - 150};
}

}  // namespace kestravel::reference
