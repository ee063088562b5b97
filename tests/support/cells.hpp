#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/cells.hpp"
#include "telemetry/table.hpp"

namespace kestravel::test {

// Returns how a cell read alone, in a buffer that ends where it ends, reads as `Value` (std::int16_t, std::int32_t,
// float, or std::uint64_t for the step counter), or nothing when it does not read.
template <typename Value>
std::optional<Value> parse_cell(std::string_view cell) {
    const auto alone = std::make_unique<char[]>(cell.size() + 1);
    std::ranges::copy(cell, alone.get());
    Value value{};
    const CellText text{alone.get(), alone.get() + cell.size(), alone.get() + cell.size()};
    return read_cell(text, value) ? std::optional(value) : std::nullopt;
}

// Returns the little-endian bytes of `cell` read alone as a sample of `kind`, or nothing when it does not read.
inline std::optional<std::vector<std::byte>> sample_bytes(SampleKind kind, std::string_view cell) {
    return with_sample_type(kind, [&]<typename Value>(std::type_identity<Value>) {
        const std::optional<Value> value = parse_cell<Value>(cell);
        if (!value) {
            return std::optional<std::vector<std::byte>>();
        }
        std::vector<std::byte> bytes(sizeof(Value));
        std::memcpy(bytes.data(), &*value, sizeof(Value));
        return std::optional(bytes);
    });
}

// Returns the names of a table's header, in file order.
inline std::vector<std::string> names_of(const NameList& names) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list.emplace_back(names[i]);
    }
    return list;
}

}  // namespace kestravel::test
