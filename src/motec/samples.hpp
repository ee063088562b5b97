#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "motec/layout.hpp"

namespace kestravel {

// The most bytes a log can hold: every offset and count in it is 32-bit. The writer refuses a larger log, and the
// reader a run whose log would pass it.
inline constexpr std::uint64_t MOST_LOG_BYTES = std::numeric_limits<std::uint32_t>::max();

// Returns the size of a log of `channels` channels whose samples take `sample_bytes`: its fixed records, a header per
// channel, then the samples; never fails.
constexpr std::uint64_t log_bytes(std::uint64_t channels, std::uint64_t sample_bytes) noexcept {
    return ld::FIRST_CHANNEL_OFFSET + std::uint64_t{ld::CHANNEL_HEADER_SIZE} * channels + sample_bytes;
}

// How a column's cells are read and stored; the numbers enter the file as type code 2 * number + 3, and index
// SampleTypes below.
enum class SampleKind : std::uint8_t { Int16 = 0, Int32 = 1, Float32 = 2 };

// The type of one stored sample of each kind, at the kind's number: the one place that ties a kind to its type.
// Everything kept per kind (the reader's sinks, the sizes) is built from this list, so adding a kind here and to the
// enum above is what makes the rest follow.
using SampleTypes = std::tuple<std::int16_t, std::int32_t, float>;

inline constexpr std::size_t SAMPLE_KIND_COUNT = std::tuple_size_v<SampleTypes>;

// The stored sample type of `Kind`.
template <SampleKind Kind>
using SampleValue = std::tuple_element_t<static_cast<std::size_t>(Kind), SampleTypes>;

// A tuple of Each<T> for every sample type T, in kind-number order.
template <template <typename> class Each, typename Types = SampleTypes>
struct PerSampleKindOf;
template <template <typename> class Each, typename... Types>
struct PerSampleKindOf<Each, std::tuple<Types...>> {
    using type = std::tuple<Each<Types>...>;
};
template <template <typename> class Each>
using PerSampleKind = typename PerSampleKindOf<Each>::type;

// Returns the kind whose samples are stored as `Value`; naming a type that no kind stores fails the build.
template <typename Value, std::size_t Number = 0>
consteval SampleKind kind_storing() {
    static_assert(Number < SAMPLE_KIND_COUNT, "no SampleKind stores this type");
    if constexpr (std::is_same_v<SampleValue<static_cast<SampleKind>(Number)>, Value>) {
        return static_cast<SampleKind>(Number);
    } else {
        return kind_storing<Value, Number + 1>();
    }
}

// Returns f(std::type_identity<SampleValue<kind>>{}); every call of f must return the same type. A value past the last
// kind is taken as the last.
template <std::size_t Number = 0, typename F>
constexpr decltype(auto) with_sample_type(SampleKind kind, F&& f) {
    if constexpr (Number + 1 < SAMPLE_KIND_COUNT) {
        if (static_cast<std::size_t>(kind) != Number) {
            return with_sample_type<Number + 1>(kind, std::forward<F>(f));
        }
    }
    return std::forward<F>(f)(std::type_identity<SampleValue<static_cast<SampleKind>(Number)>>{});
}

// Returns the file's type code for `kind` (3, 5 or 7); never fails.
constexpr std::uint16_t type_code(SampleKind kind) noexcept {
    return static_cast<std::uint16_t>(2 * static_cast<unsigned>(kind) + 3);
}

// Returns the size in bytes of one stored sample of `kind`; never fails.
constexpr std::uint16_t sample_size(SampleKind kind) noexcept {
    return with_sample_type(
        kind, []<typename Value>(std::type_identity<Value>) { return static_cast<std::uint16_t>(sizeof(Value)); });
}

static_assert(SAMPLE_KIND_COUNT == static_cast<std::size_t>(SampleKind::Float32) + 1,
              "every SampleKind has its type in SampleTypes, at its number");
static_assert(std::is_same_v<SampleValue<SampleKind::Int16>, std::int16_t> &&
                  std::is_same_v<SampleValue<SampleKind::Int32>, std::int32_t> &&
                  std::is_same_v<SampleValue<SampleKind::Float32>, float>,
              "each kind stores the sample its name says");

}  // namespace kestravel
