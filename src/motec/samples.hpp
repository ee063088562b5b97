#pragma once

#include <cstdint>
#include <variant>

namespace kestravel {

// How a column's cells are read and stored; the numbers enter the file as
// type code 2 * number + 3.
enum class SampleKind : std::uint8_t { Int16 = 0, Int32 = 1, Float32 = 2 };

// One parsed cell; the variant's index is the number of its `SampleKind`.
using Sample = std::variant<std::int16_t, std::int32_t, float>;

// Returns the kind of `sample`; never fails.
constexpr SampleKind kind_of(const Sample& sample) noexcept {
    return static_cast<SampleKind>(sample.index());
}

// Returns the file's type code for `kind` (3, 5 or 7); never fails.
constexpr std::uint16_t type_code(SampleKind kind) noexcept {
    return static_cast<std::uint16_t>(2 * static_cast<unsigned>(kind) + 3);
}

// Returns the size in bytes of one stored sample of `kind`; never fails.
constexpr std::uint16_t sample_size(SampleKind kind) noexcept {
    return kind == SampleKind::Int16 ? 2 : 4;
}

}  // namespace kestravel
