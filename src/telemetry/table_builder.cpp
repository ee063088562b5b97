#include "telemetry/table_builder.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>

#include "telemetry/bytes.hpp"

namespace kestravel {
namespace {

// Each slice starts on a page of its own, so that its rows are made usable page by page whatever the kinds before it.
constexpr std::size_t SLICE_ALIGNMENT = pages::PAGE;

// How many rows of every slice each step makes usable: few enough steps for a stage (a system call per parsed column
// each), and little enough committed ahead of the rows that a small file commits little.
constexpr std::uint64_t ROWS_MADE_USABLE = std::uint64_t{1} << 16;

// Returns `bytes` rounded up to a whole slice alignment.
constexpr std::size_t aligned(std::size_t bytes) {
    return (bytes + SLICE_ALIGNMENT - 1) / SLICE_ALIGNMENT * SLICE_ALIGNMENT;
}

// Returns the line without its line end ("\n" or "\r\n"), given the position of its line feed.
std::string_view line_before(const char* first, const char* line_feed) {
    std::string_view line(first, static_cast<std::size_t>(line_feed - first));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Returns how many cells `line` (without its line end) holds: a cell ends at each tab, and the piece after the last tab
// is a cell when it is not empty.
std::size_t cells_of(std::string_view line) noexcept {
    return bytes::count_tabs(line) + (!line.empty() && line.back() != '\t' ? 1 : 0);
}

// Returns the most rows a column at `position` can get from a text of `text_bytes`: each row that reaches it holds at
// least a byte per cell up to it and a line end.
constexpr std::uint64_t most_rows_at(std::uint64_t text_bytes, std::size_t position) noexcept {
    return (text_bytes + 1) / (position + 2) + 1;
}

// Returns whether `text` reads as one cell of `Value`.
template <typename Value>
bool parses(std::string_view text) {
    Value value{};
    return read_cell(CellText{text.data(), text.data() + text.size(), text.data() + text.size()}, value);
}

// Returns whether `cell`, which does not read as a `Value`, begins one that would: a number cut inside ("1.5e-", "-")
// or a word cut inside ("in"). `garbage` begins none, and fails as a bad cell wherever it stands.
template <typename Value>
bool begins_a_cell(std::string_view cell) {
    if (parses<Value>(std::string(cell) + '0')) {
        return true;
    }
    std::string word(cell.substr(cell.starts_with('-') || cell.starts_with('+') ? 1 : 0));
    std::ranges::transform(word, word.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return std::same_as<Value, float> && !word.empty() &&
           (std::string_view("infinity").starts_with(word) || std::string_view("nan").starts_with(word));
}

}  // namespace

void RowCells::record(std::size_t recorded) {
    recorded_ = recorded;
    starts_.assign(recorded + 2 + bytes::TAB_SLACK, 0);
}

std::size_t RowCells::split(std::string_view line, const char* readable_end) noexcept {
    std::size_t tabs = bytes::find_cell_starts(line, readable_end, starts_.data() + 1, recorded_);
    // A cell ends at each tab, and the piece after the last tab is a cell when it is not empty.
    bool ends_with_cell = starts_[tabs] < line.size();
    if (tabs == recorded_) {
        if (const std::size_t more = bytes::count_tabs(line.substr(starts_[tabs])); more != 0) {
            tabs += more;
            // The last of the counted tabs is not looked for (a long trailing cell would be walked again): the piece
            // after it is empty only when the line ends with it.
            ends_with_cell = line.back() != '\t';
        }
    } else {
        starts_[tabs + 1] = line.size() + 1;
    }
    return tabs + (ends_with_cell ? 1 : 0);
}

std::size_t ColumnBlock::add_slice(std::uint64_t most_rows, std::size_t value_bytes) {
    slices_.push_back({bytes_, most_rows, value_bytes});
    bytes_ += aligned(most_rows * value_bytes);
    return slices_.size() - 1;
}

void ColumnBlock::reserve() {
    // Each slice is reserved for the most rows its column could get, which for the columns near the header's start is
    // several times the text; reserved address space takes no memory.
    block_ = pages::Reservation(bytes_);
}

void ColumnBlock::make_rows_usable() {
    const std::uint64_t from = usable_rows_;
    usable_rows_ += ROWS_MADE_USABLE;
    for (const Slice& slice : slices_) {
        const std::uint64_t rows = std::min(usable_rows_, slice.most_rows);
        const std::size_t first = aligned(std::min(from, rows) * slice.value_bytes);
        const std::size_t end = aligned(rows * slice.value_bytes);
        block_.make_usable(slice.offset + first, end - first);
    }
}

TableBuilder::TableBuilder(TablePlan plan, std::uint64_t text_bytes, bool runs_fit, std::uint64_t most_log_bytes)
    : plan_(std::move(plan)), limit_(most_log_bytes, runs_fit), text_bytes_(text_bytes) {}

void TableBuilder::add_lines(std::string_view lines) {
    if (failure_ && failure_->message == messages::not_utf8) {
        return;
    }
    if (const std::size_t valid = bytes::utf8_prefix(lines); valid != lines.size()) [[unlikely]] {
        // The lines before the bad byte's are read first, so that its line and column are known.
        const std::size_t line_start = valid == 0 ? 0 : lines.rfind('\n', valid - 1) + 1;  // npos + 1 is 0
        add_lines(lines.substr(0, line_start));
        if (!failure_ || failure_->message != messages::not_utf8) {
            refuse_not_utf8(lines.substr(line_start), valid - line_start);
        }
        return;
    }
    const char* const readable_end = lines.data() + lines.size();
    const char* p = lines.data();
    while (p != readable_end && !failure_) {
        const char* const line_feed = bytes::find_line_feed(p, readable_end);
        const std::string_view line = line_before(p, line_feed);
        p = line_feed + 1;
        lines_.advance();
        if (has_header_) {
            add_row(line, readable_end);
        } else {
            start(line);
        }
    }
    // The lines after a refusal are counted too, so that a later byte that is not UTF-8 is told at its own line.
    lines_.advance(static_cast<std::uint64_t>(std::count(p, readable_end, '\n')));
}

void TableBuilder::start(std::string_view header_line) {
    has_header_ = true;
    for (std::size_t at = 0; at <= header_line.size();) {
        const std::size_t tab = std::min(header_line.find('\t', at), header_line.size());
        if (tab > at) {
            names_.push(header_line.substr(at, tab - at));
        }
        at = tab + 1;
    }
    // Only the leftmost column of a name is ever looked up; the names seen are remembered only where the plan could
    // keep them, so a header of millions of names costs little more than its own bytes.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::string_view name = names_[i];
        if (!plan_.keeps(name)) {
            continue;
        }
        const auto column = plan_.column(name, !seen.insert(name).second);
        if (!column) {
            continue;
        }
        if (column->keep == ColumnPlan::Keep::Samples) {
            with_sample_type(column->kind, [&]<typename Value>(std::type_identity<Value>) {
                std::get<ParsedSinks<Value>>(sinks_).emplace_back(i, &lines_);
            });
        } else if (column->keep == ColumnPlan::Keep::Steps) {
            std::get<ParsedSinks<std::uint64_t>>(sinks_).emplace_back(i, &lines_);
        } else {
            TextSink& sink = std::get<std::vector<TextSink>>(sinks_).emplace_back();
            sink.position = i;
            sink.cells.first_only = column->keep == ColumnPlan::Keep::FirstText;
        }
    }
    lines_.note_header(names_.size());
    last_cells_ = names_.size();
    reserve_columns();
}

void TableBuilder::reserve_columns() {
    std::uint64_t channels = 0;
    std::uint64_t row_bytes = 0;
    std::size_t last_kept = 0;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        last_kept = std::max(last_kept, sink.position);
        if constexpr (!std::same_as<Sink, TextSink> && !std::same_as<Sink, ParsedSink<std::uint64_t>>) {
            ++channels;
            row_bytes += Sink::STORED_BYTES;
        }
    });
    if (!std::get<ParsedSinks<std::uint64_t>>(sinks_).empty() &&
        limit_.choose(channels, row_bytes, most_rows_at(text_bytes_, last_kept)) == Reading::Runs) {
        for_each_sink_list([]<typename List>(List& list) {
            if constexpr (!std::same_as<List, ParsedSinks<std::uint64_t>>) {
                list.clear();
            }
        });
    }
    std::size_t recorded = 0;
    std::vector<std::size_t> slices;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        recorded = std::max(recorded, sink.position + 1);
        if constexpr (!std::same_as<Sink, TextSink>) {
            const std::uint64_t rows = reading() == Reading::Runs ? 1 : most_rows_at(text_bytes_, sink.position);
            slices.push_back(block_.add_slice(rows, Sink::STORED_BYTES));
        }
    });
    block_.reserve();
    auto slice = slices.begin();
    for_each_sink([&]<typename Sink>(Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            sink.store_in(block_.slice(*slice++));
        }
    });
    row_.record(recorded);
    shortest_row_ = recorded;
}

void TableBuilder::refuse(const char* message, FailurePlace place) {
    failure_ = ConversionError{make_error_code(ConversionErrc::other), message, std::move(place)};
}

void TableBuilder::refuse_not_utf8(std::string_view line, std::size_t bad) {
    const std::string_view before = line.substr(0, bad);
    std::string_view cell = line.substr(before.rfind('\t') + 1);  // npos + 1 is 0
    cell = cell.substr(0, std::min(cell.find('\t'), cell.find('\n')));
    // The header, line 1, stands in no column.
    const std::size_t index = bytes::count_tabs(before);
    const bool named = has_header_ && index < names_.size();
    failure_ = ConversionError{std::make_error_code(std::errc::illegal_byte_sequence), messages::not_utf8,
                               place_of_cell(lines_.current() + 1, named ? names_[index] : std::string_view(), cell)};
}

void TableBuilder::add_row(std::string_view line, const char* readable_end) {
    const std::size_t cells = row_.split(line, readable_end);
    if (cells == 0) {
        lines_.note_empty_line();
        return;
    }
    if ((cells > names_.size() || shortest_row_ < row_.recorded()) && refuses_row(line, cells)) [[unlikely]] {
        return;
    }
    if (cells < shortest_row_) [[unlikely]] {
        shortest_row_ = cells;
        lines_.note_short_row(cells);
    }
    last_cells_ = cells;
    block_.add_row();
    for_each_sink_list([&](auto& sinks) { feed(sinks, cells, line.data(), readable_end); });
    if (limit_.follows()) [[unlikely]] {
        ParsedSink<std::uint64_t>& steps = std::get<ParsedSinks<std::uint64_t>>(sinks_).front();
        if (cells > steps.position) {
            const std::uint64_t step = steps.next[-1];
            if (reading() == Reading::Runs) {
                steps.next = steps.values;
            }
            if (!limit_.fits(step)) {
                refuse(messages::log_too_large, {});
            }
        }
    }
}

bool TableBuilder::refuses_row(std::string_view line, std::size_t cells) {
    if (shortest_row_ < row_.recorded() && plan_.refuses_short_rows()) {
        // The row before this one left the kept column at `position` without its cell: from here on that column's
        // cells would stand beside the cells of other lines.
        std::size_t position = row_.recorded() - 1;
        for_each_sink([&](const auto& sink) {
            position = sink.position >= shortest_row_ ? std::min(position, sink.position) : position;
        });
        refuse(messages::short_row, lines_.short_column(position, names_[position]));
        return true;
    }
    if (cells > names_.size()) {
        // The first cell past the names begins after the tab that ends the last named one.
        std::size_t at = 0;
        for (std::size_t tab = 0; tab < names_.size(); ++tab) {
            at = line.find('\t', at) + 1;
        }
        FailurePlace place = place_of_cell(lines_.current(), {}, line.substr(at, line.find('\t', at) - at));
        place.position = names_.size() + 1;
        refuse(messages::too_many_cells, std::move(place));
        return true;
    }
    return false;
}

template <typename Sink>
void TableBuilder::feed(std::vector<Sink>& sinks, std::size_t cells, const char* line, const char* readable_end) {
    // A local copy, since a sink's rare call into the exact fallback would otherwise make the compiler load the
    // vector's data again for every cell: 0.92 % of a conversion's instructions (callgrind, the generated 8,000-row
    // stage: 187.41 M against 189.13 M without it).
    const std::size_t* const starts = row_.starts();
    const auto cell = [&](std::size_t k) { return CellText{line + starts[k], line + starts[k + 1] - 1, readable_end}; };
    if (cells >= row_.recorded()) {
        // A whole row, as nearly all are, holds every kept cell: no sink needs to ask.
        for (Sink& sink : sinks) {
            sink.take(cell(sink.position));
        }
        return;
    }
    for (Sink& sink : sinks) {
        if (sink.position >= cells) {
            break;  // the sinks are in header order: the row ends before this one and the rest
        }
        sink.take(cell(sink.position));
    }
}

bool TableBuilder::is_cut_short(std::string_view tail) {
    if (!has_header_ || tail.empty()) {
        return false;
    }
    // A cut inside a character, or before a cell that the line before it had.
    const std::size_t cells = cells_of(tail);
    if (bytes::ends_inside_character(tail) || cells < last_cells_) {
        return true;
    }
    // With every cell there, only the last can have been cut: inside a number or a word ("1.5e-", "in"), or between
    // the carriage return and the line feed of a line ending.
    if (cells != last_cells_ || tail.back() == '\t') {
        return false;
    }
    std::string_view cell = tail.substr(tail.rfind('\t') + 1);  // npos + 1 is 0
    bool cut = false;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            using Value = std::remove_pointer_t<decltype(sink.values)>;
            if (sink.position == cells - 1 && !parses<Value>(cell)) {
                cut = begins_a_cell<Value>(cell) ||
                      (cell.ends_with('\r') && parses<Value>(cell.substr(0, cell.size() - 1)));
            }
        }
    });
    return cut;
}

void TableBuilder::take_last_line(std::string_view tail) {
    if (failure_ && failure_->message == messages::not_utf8) {
        return;
    }
    if (is_cut_short(tail)) {
        lines_.advance();
        lines_.note_cut_line();
    } else if (const std::size_t valid = bytes::utf8_prefix(tail); valid != tail.size()) {
        refuse_not_utf8(tail, valid);
    } else if (!tail.empty() && !failure_) {
        lines_.advance();
        if (has_header_) {
            add_row(tail, tail.data() + tail.size());
        } else {
            start(tail);
        }
    }
}

Result<TelemetryTable> TableBuilder::finish(std::string_view tail) {
    take_last_line(tail);
    if (failure_) {
        return std::unexpected(std::move(*failure_));
    }
    if (!has_header_) {
        return fail(messages::invalid_file);
    }
    if (reading() == Reading::Runs) {
        return TelemetryTable{};
    }
    TelemetryTable table;
    table.names = std::move(names_);
    table.block = std::move(block_).release();
    table.lines = std::move(lines_);
    for_each_sink([&](auto& sink) { table.kept.emplace_back(sink.position, std::move(sink).into_column()); });
    std::ranges::sort(table.kept, {}, &std::pair<std::size_t, Column>::first);
    // The plan keeps a name's leftmost column whenever it keeps the name, so the first position of each name here is
    // the one the header search would find.
    for (const auto& [position, column] : table.kept) {
        table.kept_positions.emplace(std::string(table.names[position]), position);
    }
    return table;
}

}  // namespace kestravel
