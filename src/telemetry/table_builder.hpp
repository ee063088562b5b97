#pragma once

// The table reader's working state, private to telemetry: the header's names, one typed sink per kept column, and where
// the cells of the current row start.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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
// (std::uint64_t for the step counter, a sample type otherwise) into its slice of the table's column block; a cell that
// does not parse is stored as 0 and the first such row is remembered.
template <typename Value>
struct ParsedSink {
    std::size_t position;
    // Where the builder records the place of the first cell that does not parse.
    TableLines* lines;
    // The slice, and where its next value goes; the builder places the slice with room for the most rows the text could
    // give this column. A pointer to the next value rather than a count of them spares a conversion 0.95 % of its
    // instructions (callgrind, the generated 8,000-row stage: 187.41 M against 189.20 M with a count).
    Value* values = nullptr;
    Value* next = nullptr;
    std::uint64_t first_bad = NO_ROW;
    // The values of the rows after those in the slice, when a later part of the text read them into a slice of its own.
    const Value* later_values = nullptr;
    std::uint64_t later_count = 0;

    ParsedSink(std::size_t at, TableLines* where) : position(at), lines(where) {}

    // What one row adds to the column's slice.
    static constexpr std::size_t STORED_BYTES = sizeof(Value);

    // Returns how many values the column holds.
    std::uint64_t count() const noexcept { return static_cast<std::uint64_t>(next - values) + later_count; }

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
    void place(std::byte* slice) noexcept {
        values = reinterpret_cast<Value*>(slice);
        next = values;
    }

    // Adds the values of `later`, a sink of the same column that read the rows after these. The samples stay in the
    // later slice, which the log takes as a second piece; the step counter's are copied after these (the slice has
    // room for them, usable), since the runs are found in one span of it.
    void append(const ParsedSink& later) noexcept {
        if (first_bad == NO_ROW && later.first_bad != NO_ROW) {
            first_bad = count() + later.first_bad;
        }
        if constexpr (std::same_as<Value, std::uint64_t>) {
            next = std::copy(later.values, later.next, next);
        } else {
            later_values = later.values;
            later_count = later.count();
        }
    }

    // Returns the column that the table keeps: the steps or the samples.
    Column into_column() && {
        if constexpr (std::same_as<Value, std::uint64_t>) {
            return StepCells{std::span<const std::uint64_t>(values, count()), first_bad};
        } else {
            return SampleCells{kind_storing<Value>(),
                               reinterpret_cast<const std::byte*>(values),
                               count(),
                               first_bad,
                               reinterpret_cast<const std::byte*>(later_values),
                               later_values != nullptr ? static_cast<std::uint64_t>(next - values) : NO_ROW};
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

    // Adds the cells of `later`, a sink of the same column that read the rows after these.
    void append(TextSink&& later) { cells.append(std::move(later.cells)); }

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

// What one reading of a text stores.
enum class Reading : std::uint8_t {
    // Every kept column.
    Samples,
    // The step counter's last value alone: the text is large enough for a run to pass what a log can hold, so the
    // runs are checked before any sample takes memory, and a second reading stores the samples once they fit.
    Runs,
};

// Builds a table from the file's bytes handed in pieces that end at line ends.
class TableBuilder {
public:
    // `text_bytes` is the text's whole size, which bounds the rows each column can get; a run whose samples alone pass
    // `most_log_bytes` ends the reading. Unless `runs_fit` (a first reading found that they do), a text large enough
    // for such a run is read for its runs alone (Reading::Runs).
    TableBuilder(TablePlan plan, std::uint64_t text_bytes, bool runs_fit,
                 std::uint64_t most_log_bytes = MOST_LOG_BYTES);
    // Each sink points at the builder's lines, so a builder stays where it was made.
    TableBuilder(const TableBuilder&) = delete;
    TableBuilder& operator=(const TableBuilder&) = delete;

    // Takes whole lines, each ending with a line feed.
    void add_lines(std::string_view lines);

    // Returns the table once the text's end has been reached, `tail` being its last line when that has no line feed;
    // fails as read_table_from_text does. After a reading that only followed the runs, the table has no columns.
    Result<TelemetryTable> finish(std::string_view tail);

    // Returns what this reading stores, known once the header is read; after Reading::Runs the table has no columns.
    Reading reading() const noexcept { return reading_; }

    // Returns whether the lines after those taken so far may be read by a builder of their own (later_part) while this
    // one reads on: the header is read, nothing has failed, and every kept column is stored with no run followed, so
    // that no row needs those before it.
    bool can_read_on_elsewhere() const noexcept;

    // Returns a builder for the `text_bytes` bytes of whole lines after those taken so far, with this one's header;
    // its rows become this one's through append. Throws std::bad_alloc when memory is short.
    std::unique_ptr<TableBuilder> later_part(std::uint64_t text_bytes) const;

    // Takes the text's last line, which has no line feed (empty when the text ends with one), or leaves it out when it
    // was cut short.
    void take_last_line(std::string_view tail);

    // Adds what `later` (from later_part, once it has taken every line after this one's, the last too) read, as if
    // this builder had read it: its rows, where its lines stand, and a failure it met unless this one met one first.
    // Throws std::bad_alloc when memory is short.
    void append(TableBuilder&& later);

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

    void start(std::string_view header_line);
    void read_names(std::string_view header_line);
    // Makes a sink for each column of the header that the plan keeps and places the parsed ones.
    void plan_columns();
    void add_sink(std::size_t position, ColumnPlan plan);
    // Chooses what this reading stores: every kept column, or, when the text is large enough for a run to pass what a
    // log can hold and the runs are to be checked first, the step counter's last value alone.
    void choose_reading();
    // Returns the most rows the column at `position` can get in this reading: each row that reaches it holds at least
    // a byte per cell up to it and a line end.
    std::uint64_t slice_rows(std::size_t position) const noexcept;
    void place_columns();
    // Makes the next ROWS_MADE_USABLE rows of every parsed column's slice usable; throws std::bad_alloc when the
    // system refuses.
    void make_rows_usable();
    // Records where the first byte that is not UTF-8, at `bad` in `text` (the lines after those read), stands.
    void note_not_utf8(std::string_view text, std::size_t bad);
    void add_row(std::string_view line, const char* readable_end);
    // Follows the step counter's runs through the row just read, of which only a whole row adds to a run's samples.
    void follow_run(bool whole_row);
    // Returns whether `tail`, the text's last line, which has no line feed, was cut short as it was written: it holds
    // fewer cells than the header has names, ends inside a character, or ends in a parsed cell that does not parse.
    bool is_cut_short(std::string_view tail);
    // Always inlined into add_row, which GCC stopped doing on its own once the sinks could append a later part: called,
    // it cost a conversion 1.1 % more instructions (callgrind, the generated stage: 1,667.0 M against 1,647.9 M).
    template <typename Sink>
    [[gnu::always_inline]] inline void feed(std::vector<Sink>& sinks, std::size_t cells, const char* line,
                                            const char* readable_end);

    TablePlan plan_;
    bool runs_fit_;
    Reading reading_ = Reading::Samples;
    bool has_header_ = false;
    bool valid_utf8_ = true;
    // The message of the failure that ended the reading before the text's end, or nullptr.
    const char* refused_ = nullptr;
    // Where the reader's own failure stands: the first byte that is not UTF-8, or the first cell past the names.
    FailurePlace failure_place_;
    TableLines lines_;
    // No row so far ended before this many cells; a row ending sooner parts the columns, which lines_ records.
    std::size_t shortest_row_ = 0;
    NameList names_;
    Sinks sinks_;
    // The parsed columns' slices, each reserved for slice_rows() rows; the first `usable_rows_` of each are usable.
    // `rows_` rows have had a cell, so no column holds more than that.
    pages::Reservation block_;
    // The slices of a later part's samples, once appended.
    pages::Reservation later_block_;
    std::vector<std::size_t> slice_offsets_;
    std::uint64_t usable_rows_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::uint64_t rows_ = 0;
    // The most rows a run may hold before its samples alone pass `most_log_bytes_` (NO_ROW when no run of this text
    // can).
    std::uint64_t most_log_bytes_;
    std::uint64_t most_run_rows_ = NO_ROW;
    // The rows of the current run that held every kept cell, the step counter's last value, and where its next value
    // goes after the last one followed.
    std::uint64_t run_rows_ = 0;
    // How many cells a row holds when it reaches every column the plan keeps.
    std::size_t whole_row_cells_ = 0;
    std::uint64_t last_step_ = 0;
    const std::uint64_t* followed_step_ = nullptr;
    // How many cell starts of a row are recorded: up to the last kept column's. A header of millions of names keeps
    // this small unless the plan keeps them all.
    std::size_t recorded_tabs_ = 0;
    // Cell k of the current row, up to the last kept one, is [starts_[k], starts_[k + 1] - 1): 0 first, then the offset
    // past each tab, then one past the line's end after its last tab.
    std::vector<std::size_t> starts_;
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

// Returns the table of `text`, as read_table_from_text, with the lines from byte `later_start` on (a line start, or 0
// to read it in one part) read on a thread of their own at the same time as those before it.
Result<TelemetryTable> read_text_in_two(std::string_view text, const TablePlan& plan, std::uint64_t later_start);

}  // namespace kestravel
