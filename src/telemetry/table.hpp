#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "motec/samples.hpp"
#include "telemetry/error.hpp"
#include "telemetry/input_file.hpp"
#include "telemetry/pages.hpp"

namespace kestravel {

inline constexpr std::uint64_t NO_ROW = std::numeric_limits<std::uint64_t>::max();

// The names of the columns that split a file into runs and name them.
namespace columns {
inline constexpr std::string_view steps = "totalSteps";
inline constexpr std::string_view car = "car";
inline constexpr std::string_view stage = "stage";
inline constexpr std::string_view timestamp = "utcSystemTime";
}  // namespace columns

// A column kept as its cell texts, packed back to back; a column of which only the first cell is ever read keeps only
// that one, and counts the rest.
struct TextCells {
    std::string bytes;
    std::vector<std::uint64_t> ends;
    std::uint64_t count = 0;
    bool first_only = false;

    std::uint64_t size() const noexcept { return count; }
    // Returns the text of cell `row`, which must be kept: below size(), and 0 when first_only.
    std::string_view cell(std::uint64_t row) const noexcept;
    void push(std::string_view text);
};

// The "totalSteps" column parsed as it is read; a cell that does not parse is stored as 0 and remembered in
// `first_bad`. The values live in the table's column block.
struct StepCells {
    std::span<const std::uint64_t> values;
    std::uint64_t first_bad = NO_ROW;

    std::uint64_t size() const noexcept { return values.size(); }
};

// A channel column parsed as it is read into the little-endian values the log stores, `size()` samples of `kind` in the
// table's column block; a cell that does not parse is stored as 0 and the first such row is remembered in `first_bad`.
struct SampleCells {
    SampleKind kind = SampleKind::Int16;
    const std::byte* data = nullptr;
    std::uint64_t count = 0;
    std::uint64_t first_bad = NO_ROW;

    std::uint64_t size() const noexcept { return count; }
    // Returns the failure message of a cell of this column's kind that does not parse.
    const char* failure_message() const noexcept;
    // Returns the bytes of rows [first, end), which must lie within size().
    std::span<const std::byte> rows(std::uint64_t first, std::uint64_t end) const noexcept {
        const std::size_t size = sample_size(kind);
        return {data + first * size, (end - first) * size};
    }
};

using Column = std::variant<TextCells, StepCells, SampleCells>;

// How the reader keeps one column.
struct ColumnPlan {
    enum class Keep : std::uint8_t {
        Text,       // every cell's text
        FirstText,  // the first cell's text; the others are only counted
        Steps,      // the step counter, parsed as unsigned 64-bit
        Samples,    // samples of `kind`, parsed
    };
    Keep keep = Keep::Text;
    SampleKind kind = SampleKind::Int16;

    friend bool operator==(const ColumnPlan&, const ColumnPlan&) = default;
};

// How the reader keeps the columns other than the run columns: as samples of the given kind, as texts, or not at all.
// The run columns ("totalSteps", "car", the stage column and "utcSystemTime") are always kept.
class TablePlan {
public:
    // Returns a plan that keeps every column as text. The converter never reads so; the tests do, to hold the line and
    // tab rules to every column's cells.
    static TablePlan all_text();

    // Returns a plan that parses the named columns into samples and skips the rest.
    static TablePlan samples(std::unordered_map<std::string_view, SampleKind> kinds);

    // Returns how to keep the column of this name, or nothing when it is not kept. Only the leftmost column of a name
    // is ever looked up, so `taken` tells whether the name was seen before.
    std::optional<ColumnPlan> column(std::string_view name, bool taken) const;

    // Returns whether the plan may keep a column of this name.
    bool keeps(std::string_view name) const;

    // Returns whether a row that leaves a kept column without its cell fails the reading when a row follows it. A
    // conversion reads every column it keeps, and after such a row that column's cells would stand beside other lines'
    // cells; the all-text plan reads none, and keeps the columns unequal.
    bool refuses_short_rows() const noexcept { return !keep_text_; }

private:
    bool keep_text_ = false;
    std::unordered_map<std::string_view, SampleKind> kinds_;
};

// The header names in file order, packed into one buffer: a header can hold millions of names, so each costs its bytes
// and one offset.
class NameList {
public:
    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    // Returns name `index`, which must be below size().
    std::string_view operator[](std::size_t index) const noexcept;
    void push(std::string_view name);

private:
    std::string bytes_;
    std::vector<std::uint32_t> ends_;  // a header line is at most MAX_LINE_BYTES
};

// Where a table's rows stood in its file, kept for telling where a failure is: the line being read (the header is line
// 1), the first cell of each parsed column that did not parse, and the rows that fell short of the kept columns.
class TableLines {
public:
    // Returns the line the reader is at (the header is line 1).
    std::uint64_t current() const noexcept { return current_; }
    // Moves the reader `lines` lines on.
    void advance(std::uint64_t lines = 1) noexcept { current_ += lines; }

    // Records the text of a parsed column's first cell that does not parse, at the current line; under a shortage of
    // memory it records nothing, and never fails.
    void note_bad_cell(std::size_t position, std::string_view text) noexcept;
    // Records how many names the header has.
    void note_header(std::size_t names) noexcept;
    // Records that the current line, the text's last, was cut short as it was written, and so is left out.
    void note_cut_line() noexcept { cut_line_ = current_; }
    // Records that the current line holds no cell.
    void note_empty_line() noexcept;
    // Records that the current line, of `cells` cells, ends before every row so far did, and before some kept column.
    void note_short_row(std::size_t cells);

    // Returns where the first cell of the column at `position` that did not parse stands, named `name`.
    FailurePlace bad_cell(std::size_t position, std::string_view name) const;
    // Returns where the column at `position` named `name` falls short: the first line ending before it, or the column
    // alone when no line did.
    FailurePlace short_column(std::size_t position, std::string_view name) const;
    // Returns the text's last line when it was left out as cut short, or 0.
    std::uint64_t cut_line() const noexcept { return cut_line_; }
    // Returns the line of row `row` of every kept column, or 0 when an empty or short line before it parts rows and
    // lines.
    std::uint64_t line_of_row(std::uint64_t row) const noexcept;

private:
    struct BadCell {
        std::size_t position = 0;
        std::uint64_t line = 0;
        std::string text;
        std::uint64_t bytes = 0;
    };
    struct ShortRow {
        std::size_t cells = 0;
        std::uint64_t line = 0;
    };
    std::vector<BadCell> bad_cells_;
    // Each row that ended before every earlier one: their cell counts fall.
    std::vector<ShortRow> short_rows_;
    std::uint64_t first_empty_line_ = 0;
    std::uint64_t header_names_ = 0;
    std::uint64_t cut_line_ = 0;
    std::uint64_t current_ = 0;
};

// Returns a failure place in column `column` at `line`, holding the cell `text` cut to FailurePlace::CELL_TEXT_LIMIT.
FailurePlace place_of_cell(std::uint64_t line, std::string_view column, std::string_view text);

// One telemetry file in memory: the header names in file order and the columns the reader kept, by header position; the
// run columns are always kept at their leftmost position. Row i of a column is its i-th cell; rows with missing
// trailing cells make the columns to their right shorter.
struct TelemetryTable {
    NameList names;
    // Where the parsed columns below keep their values.
    pages::Reservation block;
    // The kept columns with their header positions, in header order.
    std::vector<std::pair<std::size_t, Column>> kept;
    // Where the rows stood in the file.
    TableLines lines;
    // The header position of each kept column's name, leftmost first, so that a conversion of many runs, which looks up
    // every channel's column once a run, need not walk the header each time; a name not here is looked up in `names`.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> kept_positions;

    // Returns the index of the leftmost column named exactly `name`, or nothing.
    std::optional<std::size_t> find_column(std::string_view name) const noexcept;

    // Returns the column at header position `index`, or nullptr when it was not kept.
    const Column* column(std::size_t index) const noexcept;
};

// Returns the table of the telemetry file at `path`, read once in pieces without holding the whole text (twice when a
// file so large that a run could be too long for a log is first read for its step counter alone); fails with the
// system's error when it cannot be read, when it changed while it was read, and as read_table_from_text does.
Result<TelemetryTable> read_table(const std::filesystem::path& path, const TablePlan& plan);

// Returns the table of a whole telemetry text in memory; fails for an empty text, a line longer than MAX_LINE_BYTES,
// text that is not UTF-8, a row with more cells than the header has names, a row that leaves a kept column without its
// cell with a row after it (when the plan refuses short rows), or a run too long for a log of 4 GiB.
Result<TelemetryTable> read_table_from_text(std::string_view text, const TablePlan& plan);

}  // namespace kestravel
