#pragma once

// The table reader's working state, private to telemetry: the row parser, the column block, one typed sink per kept
// column, and the builder that drives them line by line with the run limit (runs.hpp).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "telemetry/cells.hpp"
#include "telemetry/runs.hpp"
#include "telemetry/table.hpp"

namespace kestravel {

// The row parser: where each cell of the current row starts, recorded up to the last kept column's cell; the tabs past
// it are only counted.
class RowCells {
public:
    // Records the starts of cells [0, `recorded`) of each row from now on.
    void record(std::size_t recorded);
    // Returns how many cells `line` (without its line end) holds, recording their starts; bytes up to `readable_end`
    // may be loaded. Never fails. Inlined into the row loop, as feed is: called, each cost a conversion about 0.2 %
    // more instructions (callgrind, the generated stage: 1,650.9 M against 1,646.9 M with both inlined).
    [[gnu::always_inline]] inline std::size_t split(std::string_view line, const char* readable_end) noexcept;
    // Returns how many cells of a row are recorded.
    std::size_t recorded() const noexcept { return recorded_; }
    // Returns the recorded starts: cell k of the row is [starts()[k], starts()[k + 1] - 1).
    const std::size_t* starts() const noexcept { return starts_.data(); }

private:
    std::size_t recorded_ = 0;
    // 0 first, then the offset past each tab, then one past the line's end after its last tab.
    std::vector<std::size_t> starts_;
};

// The parsed columns' values: one reservation of address space with a slice per column, each with room for the most
// rows its column can get, made usable as the rows come. Nothing is estimated, so nothing moves, and only the pages the
// rows reach become resident. It replaced a first pass that counted the lines to size each column, which copied the
// file from the page cache a second time: the kernel's copies took a quarter of a conversion's CPU. Huge pages made no
// difference to user or wall time, and one at each slice's end would hold memory that no row fills.
class ColumnBlock {
public:
    // Returns the index of a new slice for `most_rows` values of `value_bytes` each; slices are added before reserve().
    std::size_t add_slice(std::uint64_t most_rows, std::size_t value_bytes);
    // Reserves the address space of every slice; throws std::bad_alloc when the system refuses.
    void reserve();
    // Returns where slice `index` starts.
    std::byte* slice(std::size_t index) const noexcept { return block_.data() + slices_[index].offset; }
    // Makes room for one more row in every slice; throws std::bad_alloc when the system refuses.
    void add_row() {
        if (rows_ == usable_rows_) [[unlikely]] {
            make_rows_usable();
        }
        ++rows_;
    }
    // Returns the reservation, which the table keeps.
    pages::Reservation release() && { return std::move(block_); }

private:
    struct Slice {
        std::size_t offset;
        std::uint64_t most_rows;
        std::size_t value_bytes;
    };
    // Makes the next rows of every slice usable, ROWS_MADE_USABLE at a time; throws std::bad_alloc when refused.
    void make_rows_usable();

    pages::Reservation block_;
    std::vector<Slice> slices_;
    std::size_t bytes_ = 0;
    std::uint64_t usable_rows_ = 0;
    std::uint64_t rows_ = 0;
};

// A kept column that parses its cells as `Value` while the rows are read (std::uint64_t for the step counter, a sample
// type otherwise) into its slice of the column block; a cell that does not parse is stored as 0 and the first such row
// is remembered.
template <typename Value>
struct ParsedSink {
    std::size_t position;
    // Where the builder records the place of the first cell that does not parse.
    TableLines* lines;
    // The slice, and where its next value goes. A pointer to the next value rather than a count of them spares a
    // conversion 0.95 % of its instructions (callgrind, the generated 8,000-row stage: 187.41 M against 189.20 M).
    Value* values = nullptr;
    Value* next = nullptr;
    std::uint64_t first_bad = NO_ROW;

    ParsedSink(std::size_t at, TableLines* where) : position(at), lines(where) {}

    // What one row adds to the column's slice.
    static constexpr std::size_t STORED_BYTES = sizeof(Value);

    // Returns how many values the column holds.
    std::uint64_t count() const noexcept { return static_cast<std::uint64_t>(next - values); }

    void take(CellText cell) noexcept {
        Value value{};
        if (!read_cell(cell, value)) [[unlikely]] {
            value = Value{};
            note_bad(cell.first, cell.last);
        }
        *next++ = value;
    }

    // Remembers the row of the column's first cell that does not parse, [first, last), and where it stands. Out of
    // line, with the cell as two pointers in registers, so that the loop over the cells spills nothing for it.
    [[gnu::cold, gnu::noinline]] void note_bad(const char* first, const char* last) noexcept {
        if (first_bad == NO_ROW) {
            first_bad = count();
            lines->note_bad_cell(position, std::string_view(first, static_cast<std::size_t>(last - first)));
        }
    }

    // Makes `slice`, which has room for every row, the column's storage.
    void store_in(std::byte* slice) noexcept {
        values = reinterpret_cast<Value*>(slice);
        next = values;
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

    void take(CellText cell) {
        cells.push(std::string_view(cell.first, static_cast<std::size_t>(cell.last - cell.first)));
    }

    Column into_column() && { return std::move(cells); }
};

template <typename Value>
using ParsedSinks = std::vector<ParsedSink<Value>>;

// The sinks of each kind in header order, so that a row is parsed kind by kind without a branch on the kind per cell:
// the samples of each kind at the kind's number, then the step counter, then the texts.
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
    // `text_bytes` is the text's whole size, which bounds the rows each column can get; a run too long for a log of
    // `most_log_bytes` ends the reading. Unless `runs_fit` (a first reading found that they do), a text large enough
    // for such a run is read for its runs alone (Reading::Runs).
    TableBuilder(TablePlan plan, std::uint64_t text_bytes, bool runs_fit,
                 std::uint64_t most_log_bytes = MOST_LOG_BYTES);
    // Each sink points at the builder's lines, so a builder stays where it was made.
    TableBuilder(const TableBuilder&) = delete;
    TableBuilder& operator=(const TableBuilder&) = delete;

    // Takes whole lines, each ending with a line feed; throws std::bad_alloc when memory is short.
    void add_lines(std::string_view lines);

    // Returns the table once the text's end has been reached, `tail` being its last line when that has no line feed;
    // fails as read_table_from_text does. After a reading that only followed the runs, the table has no columns.
    Result<TelemetryTable> finish(std::string_view tail);

    // Returns what this reading stores, known once the header is read; after Reading::Runs the table has no columns.
    Reading reading() const noexcept { return limit_.reading(); }

    // Returns the line after the last one taken (the header is line 1).
    std::uint64_t next_line() const noexcept { return lines_.current() + 1; }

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

    // Reads the header's names and makes a sink for each column of the header that the plan keeps.
    void start(std::string_view header_line);
    // Chooses what this reading stores and gives each parsed column its slice of the block.
    void reserve_columns();
    // Ends the reading with `message`, told at `place`.
    void refuse(const char* message, FailurePlace place);
    // Ends the reading at the first byte that is not UTF-8, at `bad` in `line`, the line after those read.
    void refuse_not_utf8(std::string_view line, std::size_t bad);
    void add_row(std::string_view line, const char* readable_end);
    // Refuses `line`, of `cells` cells, when it holds more cells than the header has names, or follows a line that left
    // a kept column without its cell; returns whether it did.
    bool refuses_row(std::string_view line, std::size_t cells);
    // Returns whether `tail`, the text's last line, which has no line feed, was cut short as it was written.
    bool is_cut_short(std::string_view tail);
    // Takes the text's last line, which has no line feed (empty when the text ends with one), or leaves it out when it
    // was cut short.
    void take_last_line(std::string_view tail);
    template <typename Sink>
    [[gnu::always_inline]] inline void feed(std::vector<Sink>& sinks, std::size_t cells, const char* line,
                                            const char* readable_end);

    TablePlan plan_;
    bool has_header_ = false;
    // The failure that ended the reading before the text's end: once a byte is not UTF-8 nothing else is read, and
    // after any other failure the rest is only checked for UTF-8, which is told whatever else is wrong.
    std::optional<ConversionError> failure_;
    TableLines lines_;
    NameList names_;
    Sinks sinks_;
    RowCells row_;
    ColumnBlock block_;
    RunLimit limit_;
    std::uint64_t text_bytes_;
    // No row so far ended before this many cells (at most the recorded ones); a row ending sooner parts the columns.
    std::size_t shortest_row_ = 0;
    // The cells of the last row that held any, or the header's names before the first.
    std::size_t last_cells_ = 0;
};

// Returns the table that `read` builds from a text of `text_bytes` (it hands a builder the text's whole lines from its
// start and returns the last line when that has no line feed), reading the text a second time when the first reading
// only followed the runs, so that a run too long for a log fails before its samples take memory; fails as `read` or
// the builder does.
template <typename Read>
Result<TelemetryTable> build_table(const TablePlan& plan, std::uint64_t text_bytes, Read&& read,
                                   std::uint64_t most_log_bytes = MOST_LOG_BYTES) {
    const auto read_with = [&](bool runs_fit) -> std::pair<Result<TelemetryTable>, Reading> {
        TableBuilder builder(plan, text_bytes, runs_fit, most_log_bytes);
        Result<std::string_view> tail = read(builder);
        if (!tail) {
            return {std::unexpected(std::move(tail.error())), builder.reading()};
        }
        return {builder.finish(*tail), builder.reading()};
    };
    auto [table, reading] = read_with(false);
    if (!table || reading == Reading::Samples) {
        return std::move(table);
    }
    return std::move(read_with(true).first);
}

}  // namespace kestravel
