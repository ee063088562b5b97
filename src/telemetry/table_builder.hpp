#pragma once

// The table reader's working state, private to telemetry: the header's
// names, one typed sink per kept column, and where the cells of the current
// row start.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "telemetry/cells.hpp"
#include "telemetry/table.hpp"

namespace kestravel {

// A kept column that parses its cells as `Value` while the rows are read
// (std::uint64_t for the step counter, a sample type otherwise) into its
// slice of the table's column block; a cell that does not parse is stored as
// 0 and the first such row is remembered.
template <typename Value>
struct ParsedSink {
    std::size_t position;
    // The slice, and where its next value goes; the builder keeps the slice
    // long enough for every row it has taken. A pointer to the next value
    // rather than a count spares each cell an instruction or two.
    Value* values = nullptr;
    Value* next = nullptr;
    std::uint64_t first_bad = NO_ROW;

    explicit ParsedSink(std::size_t at) : position(at) {}

    // What one row adds to the column's slice.
    static constexpr std::size_t STORED_BYTES = sizeof(Value);

    // Returns how many values the column holds.
    std::uint64_t count() const noexcept { return static_cast<std::uint64_t>(next - values); }

    void take(CellText cell) noexcept {
        Value value{};
        if (!read_cell(cell, value)) [[unlikely]] {
            value = Value{};
            first_bad = std::min(first_bad, count());
        }
        *next++ = value;
    }

    // Moves the column's values to `slice`, which has room for all of them.
    void move_to(std::byte* slice) noexcept {
        const std::uint64_t held = count();
        if (held != 0) {
            std::memcpy(slice, values, held * sizeof(Value));
        }
        values = reinterpret_cast<Value*>(slice);
        next = values + held;
    }

    // Returns the column that the table keeps: the steps or the samples.
    Column into_column() && {
        if constexpr (std::same_as<Value, std::uint64_t>) {
            return StepCells{std::span<const std::uint64_t>(values, count()), first_bad};
        } else {
            return SampleCells{kind_storing<Value>(), reinterpret_cast<const std::byte*>(values), count(), first_bad};
        }
    }
};

// A kept column that keeps its cells as texts, outside the column block.
struct TextSink {
    std::size_t position = 0;
    TextCells cells;
    // The rows the column is expected to hold, and the most bytes its texts can take (the file's size).
    std::uint64_t expected_rows = 0;
    std::uint64_t byte_budget = 0;

    void take(CellText cell) {
        const std::string_view text(cell.first, static_cast<std::size_t>(cell.last - cell.first));
        if (cells.count == 0 && !cells.first_only) {
            // A text column holds cells of one width (a timestamp), so its first
            // sizes the rest, with an eighth more, and the bytes need not grow.
            cells.bytes.reserve(std::min(expected_rows * (text.size() + text.size() / 8 + 1), byte_budget));
        }
        cells.push(text);
    }

    void reserve(std::uint64_t rows, std::uint64_t bytes) {
        expected_rows = rows;
        byte_budget = bytes;
        cells.ends.reserve(cells.first_only ? 1 : rows);
    }

    Column into_column() && { return std::move(cells); }
};

template <typename Value>
using ParsedSinks = std::vector<ParsedSink<Value>>;

// The sinks of each kind in header order, so that a row is parsed kind by
// kind without a branch on the kind per cell: the samples of each kind at the
// kind's number, then the step counter, then the texts.
using Sinks = decltype(std::tuple_cat(PerSampleKind<ParsedSinks>{},
                                      std::tuple<ParsedSinks<std::uint64_t>, std::vector<TextSink>>{}));

// Returns whether the sinks of every sample kind sit at the kind's number in Sinks.
template <std::size_t... Number>
consteval bool sinks_at_kind_numbers(std::index_sequence<Number...>) {
    return (std::is_same_v<std::tuple_element_t<Number, Sinks>,
                           ParsedSinks<SampleValue<static_cast<SampleKind>(Number)>>> &&
            ...);
}
static_assert(sinks_at_kind_numbers(std::make_index_sequence<SAMPLE_KIND_COUNT>{}));

// Builds a table from the file's bytes handed in pieces that end at line ends.
class TableBuilder {
public:
    // `expected_bytes` is the file's size, used only to size the columns up front.
    TableBuilder(TablePlan plan, std::uint64_t expected_bytes);

    // Takes whole lines, each ending with a line feed.
    void add_lines(std::string_view lines);

    // Returns the table once the text's end has been reached, `tail` being its
    // last line when that has no line feed; fails as read_table_from_text does.
    Result<TelemetryTable> finish(std::string_view tail);

private:
    // Calls f with each list of sinks in turn, every list in header order.
    template <typename F>
    void for_each_sink_list(F&& f) {
        std::apply([&](auto&... lists) { (f(lists), ...); }, sinks_);
    }

    // Calls f with every sink, list by list.
    template <typename F>
    void for_each_sink(F&& f) {
        for_each_sink_list([&](auto& list) { std::ranges::for_each(list, f); });
    }

    void start(std::string_view header_line, std::string_view following);
    void read_names(std::string_view header_line);
    void add_sink(std::size_t position, ColumnPlan plan);
    std::uint64_t expected_rows(std::string_view following);
    void place_columns(std::uint64_t rows);
    void add_row(std::string_view line, const char* readable_end);
    template <typename Sink>
    void feed(std::vector<Sink>& sinks, std::size_t cells, const char* line, const char* readable_end);

    TablePlan plan_;
    std::uint64_t expected_bytes_;
    bool has_header_ = false;
    bool valid_utf8_ = true;
    bool too_many_cells_ = false;
    bool header_too_long_ = false;
    NameList names_;
    Sinks sinks_;
    // The parsed columns' slices, each with room for `capacity_` rows; `rows_`
    // rows have had a cell, so no column holds more than that.
    MemoryBlock block_;
    std::uint64_t capacity_ = 0;
    std::uint64_t rows_ = 0;
    // How many cell starts of a row are recorded: up to the last kept
    // column's. A header of millions of names keeps this small unless the
    // plan keeps them all.
    std::size_t recorded_tabs_ = 0;
    // Cell k of the current row, up to the last kept one, is [starts_[k],
    // starts_[k + 1] - 1): 0 first, then the offset past each tab, then one
    // past the line's end after its last tab.
    std::vector<std::size_t> starts_;
};

}  // namespace kestravel
