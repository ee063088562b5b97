#include "motec/samples.hpp"
#include "motec/sample_scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include <fast_float/fast_float.h>

#include "telemetry/error.hpp"

namespace kestravel {
namespace {

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// from_chars alone would take a second sign after our own '+', and for
// unsigned types it rejects '-' but not every other lead: check the first
// digit ourselves and let from_chars do the range.
template <typename Int>
bool read_integer(std::string_view cell, Int& value) noexcept {
    const char* first = cell.data();
    const char* last = first + cell.size();
    const char* digits = first;
    if (digits != last && (*digits == '+' || (std::numeric_limits<Int>::is_signed && *digits == '-'))) {
        ++digits;
    }
    if (digits == last || !is_digit(*digits)) {
        return false;
    }
    // from_chars reads the '-' itself so that the most negative value fits.
    const char* start = (first != digits && *first == '-') ? first : digits;
    const auto [end, ec] = std::from_chars(start, last, value);
    return ec == std::errc{} && end == last;
}

// Returns the parts of `text` when it is digits with at most one point (at
// least one digit on a side), then optionally e or E, an optional sign and one
// or more digits; nothing otherwise.
bool take_decimal(std::string_view text, detail::Decimal& d) noexcept {
    constexpr std::uint64_t mantissa_limit = 1'000'000'000'000'000'000ULL;  // 19 digits always fit
    const char* p = text.data();
    const char* const end = p + text.size();
    bool any_digit = false;
    for (; p != end && is_digit(*p); ++p) {
        any_digit = true;
        if (d.mantissa < mantissa_limit) {
            d.mantissa = d.mantissa * 10 + static_cast<unsigned>(*p - '0');
        } else {
            ++d.exponent;
            d.truncated = d.truncated || *p != '0';
        }
    }
    if (p != end && *p == '.') {
        for (++p; p != end && is_digit(*p); ++p) {
            any_digit = true;
            if (d.mantissa < mantissa_limit) {
                d.mantissa = d.mantissa * 10 + static_cast<unsigned>(*p - '0');
                --d.exponent;
            } else {
                d.truncated = d.truncated || *p != '0';
            }
        }
    }
    if (!any_digit) {
        return false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p != end && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        if (p == end) {
            return false;
        }
        std::int64_t power = 0;
        for (; p != end && is_digit(*p); ++p) {
            // Anything past a few thousand is infinity or zero anyway.
            power = std::min<std::int64_t>(power * 10 + (*p - '0'), 100'000);
        }
        if (p != end) {
            return false;
        }
        d.exponent += negative ? -power : power;
    }
    if (p != end) {
        return false;
    }
    return true;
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

}  // namespace

bool read_int16(std::string_view cell, std::int16_t& value) noexcept {
    return read_integer(cell, value);
}

bool read_int32(std::string_view cell, std::int32_t& value) noexcept {
    return read_integer(cell, value);
}

std::optional<std::uint64_t> parse_steps(std::string_view cell) noexcept {
    std::uint64_t value = 0;
    return read_integer(cell, value) ? std::optional(value) : std::nullopt;
}

bool read_float32(std::string_view cell, float& value) noexcept {
    bool negative = false;
    std::string_view body = cell;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    float magnitude = 0.0F;
    if (detail::Decimal decimal; take_decimal(body, decimal)) {
        if (decimal.truncated || !detail::quick_float_of(decimal.mantissa, decimal.exponent, magnitude)) {
            // fast_float rounds to nearest-even and saturates to infinity or
            // zero; the grammar check above keeps its extensions (nan(...), hex) out.
            const auto [end, ec] = fast_float::from_chars(body.data(), body.data() + body.size(), magnitude);
            if (end != body.data() + body.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
                return false;
            }
        }
    } else if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        magnitude = std::numeric_limits<float>::infinity();
    } else if (equals_ignoring_case(body, "nan")) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
    } else {
        return false;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

std::optional<Sample> parse_sample(SampleKind kind, std::string_view cell) noexcept {
    switch (kind) {
        case SampleKind::Int16:
            if (auto v = parse_int16(cell))
                return Sample{*v};
            break;
        case SampleKind::Int32:
            if (auto v = parse_int32(cell))
                return Sample{*v};
            break;
        case SampleKind::Float32:
            if (auto v = parse_float32(cell))
                return Sample{*v};
            break;
    }
    return std::nullopt;
}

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
