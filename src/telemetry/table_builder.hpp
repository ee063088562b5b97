#pragma once

// The table reader's working state, private to telemetry: the header's
// names, one typed sink per kept column, and where the cells of the current
// row lie.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include "telemetry/cells.hpp"
#include "telemetry/table.hpp"

namespace kestravel {

// A kept column that parses its cells as `Value` while the rows are read
// (std::uint64_t for the step counter, a sample type otherwise); a cell that
// does not parse is stored as 0 and the first such row is remembered.
template <typename Value>
struct ParsedSink {
    std::size_t position;
    std::vector<Value> values;
    std::uint64_t first_bad = NO_ROW;

    explicit ParsedSink(std::size_t at) : position(at) {}

    // What one row adds to the column, for sizing it up front.
    static constexpr std::uint64_t STORED_BYTES = sizeof(Value);

    void take(CellText cell) {
        Value value{};
        if (!read_cell(cell, value)) [[unlikely]] {
            value = Value{};
            if (first_bad == NO_ROW) {
                first_bad = values.size();
            }
        }
        values.push_back(value);
    }

    void reserve(std::uint64_t rows) { values.reserve(rows); }

    // Returns the column that the table keeps: the steps or the samples.
    Column into_column() && {
        if constexpr (std::same_as<Value, std::uint64_t>) {
            return StepCells{std::move(values), first_bad};
        } else {
            return SampleCells{std::move(values), first_bad};
        }
    }
};

// A kept column that keeps its cells as texts.
struct TextSink {
    std::size_t position = 0;
    TextCells cells;

    // What one row adds to the column, for sizing it up front: an end offset.
    static constexpr std::uint64_t STORED_BYTES = sizeof(std::uint64_t);

    void take(CellText cell) {
        cells.push(std::string_view(cell.first, static_cast<std::size_t>(cell.last - cell.first)));
    }

    void reserve(std::uint64_t rows) { cells.ends.reserve(cells.first_only ? 1 : rows); }

    Column into_column() && { return std::move(cells); }
};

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
    // The sinks of each kind in header order, so that a row is parsed kind by
    // kind without a branch on the kind per cell.
    using Sinks = std::tuple<std::vector<ParsedSink<float>>, std::vector<ParsedSink<std::int32_t>>,
                             std::vector<ParsedSink<std::int16_t>>, std::vector<ParsedSink<std::uint64_t>>,
                             std::vector<TextSink>>;

    // The offset before the line's first byte, where a tab before its first
    // cell would be; adding 1 wraps it to 0, the first cell's start.
    static constexpr std::size_t BEFORE_LINE = std::numeric_limits<std::size_t>::max();

    void start(std::string_view header_line, std::string_view following);
    void read_names(std::string_view header_line);
    void add_sink(std::size_t position, Column column);
    void reserve(std::string_view following);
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
    // How many tabs of a row are recorded: those that end the kept columns'
    // cells. A header of millions of names keeps this small unless the plan
    // keeps them all.
    std::size_t recorded_tabs_ = 0;
    // Cell k of the current row, up to the last kept one, is [bounds_[k] + 1,
    // bounds_[k + 1]): the offsets of its tabs, BEFORE_LINE first and the
    // line's length after the last tab.
    std::vector<std::size_t> bounds_;
};

}  // namespace kestravel
