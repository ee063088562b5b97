#include "telemetry/table_builder.hpp"

#include <algorithm>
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

// Returns whether `text` ends inside a UTF-8 character: its last bytes begin one whose remaining bytes are missing.
bool ends_inside_character(std::string_view text) {
    const std::string_view rest = text.substr(bytes::utf8_prefix(text));
    if (rest.empty() || rest.size() > 3) {
        return false;
    }
    const std::size_t length = bytes::sequence_length(static_cast<unsigned char>(rest.front()));
    if (length <= rest.size()) {
        return false;
    }
    // Every lead byte that can begin a character accepts one of these as each of its remaining bytes.
    for (const char next : {'\x80', '\x90', '\xA0'}) {
        std::string whole(rest);
        whole.append(length - rest.size(), next);
        if (bytes::utf8_prefix(whole) == length) {
            return true;
        }
    }
    return false;
}

}  // namespace

TableBuilder::TableBuilder(TablePlan plan, std::uint64_t text_bytes, bool runs_fit, std::uint64_t most_log_bytes)
    : plan_(std::move(plan)), runs_fit_(runs_fit), text_bytes_(text_bytes), most_log_bytes_(most_log_bytes) {}

void TableBuilder::add_lines(std::string_view lines) {
    if (!valid_utf8_) {
        return;
    }
    if (const std::size_t valid = bytes::utf8_prefix(lines); valid != lines.size()) [[unlikely]] {
        valid_utf8_ = false;
        note_not_utf8(lines, valid);
        return;
    }
    if (refused_ != nullptr) {
        // The outcome is known unless a later byte is not UTF-8, which is told by its line.
        lines_.advance(static_cast<std::uint64_t>(std::ranges::count(lines, '\n')));
        return;
    }
    const char* const readable_end = lines.data() + lines.size();
    const char* p = lines.data();
    while (p != readable_end && refused_ == nullptr) {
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
    read_names(header_line);
    plan_columns();
}

void TableBuilder::plan_columns() {
    // Only the leftmost column of a name is ever looked up; the names seen are remembered only where the plan could
    // keep them, so a header of millions of names costs little more than its own bytes.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::string_view name = names_[i];
        if (!plan_.keeps(name)) {
            continue;
        }
        const bool taken = !seen.insert(name).second;
        if (const auto column = plan_.column(name, taken)) {
            add_sink(i, *column);
        }
    }
    lines_.note_header(names_.size());
    place_columns();
    for_each_sink([&](const auto& sink) { recorded_tabs_ = std::max(recorded_tabs_, sink.position + 1); });
    starts_.assign(recorded_tabs_ + 2 + bytes::TAB_SLACK, 0);
    shortest_row_ = recorded_tabs_;
}

void TableBuilder::note_not_utf8(std::string_view text, std::size_t bad) {
    const std::size_t line_start = bad == 0 ? 0 : text.rfind('\n', bad - 1) + 1;  // npos + 1 is 0
    const std::uint64_t line =
        lines_.current() + 1 + static_cast<std::uint64_t>(std::ranges::count(text.substr(0, line_start), '\n'));
    const std::string_view before = text.substr(line_start, bad - line_start);
    const std::size_t cell_start =
        before.rfind('\t') == std::string_view::npos ? line_start : line_start + before.rfind('\t') + 1;
    std::string_view cell = text.substr(cell_start);
    cell = cell.substr(0, std::min(cell.find('\t'), cell.find('\n')));
    // The header's names, read here when the header is in `text` too (it is UTF-8, since the bad byte comes after it).
    std::vector<std::string_view> names;
    if (has_header_) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            names.push_back(names_[i]);
        }
    } else if (line > 1) {
        const std::string_view header = line_before(text.data(), text.data() + text.find('\n'));
        for (std::size_t at = 0; at <= header.size();) {
            const std::size_t tab = std::min(header.find('\t', at), header.size());
            if (tab > at) {
                names.push_back(header.substr(at, tab - at));
            }
            at = tab + 1;
        }
    }
    const std::size_t index = bytes::count_tabs(before);
    const bool named = (has_header_ || line > 1) && index < names.size();  // the header itself is line 1
    failure_place_ = place_of_cell(line, named ? names[index] : std::string_view(), cell);
}

void TableBuilder::read_names(std::string_view header_line) {
    for (std::size_t at = 0; at <= header_line.size();) {
        const std::size_t tab = std::min(header_line.find('\t', at), header_line.size());
        if (tab > at) {
            names_.push(header_line.substr(at, tab - at));
        }
        at = tab + 1;
    }
}

void TableBuilder::add_sink(std::size_t position, ColumnPlan plan) {
    switch (plan.keep) {
        case ColumnPlan::Keep::Text:
        case ColumnPlan::Keep::FirstText: {
            TextSink& sink = std::get<std::vector<TextSink>>(sinks_).emplace_back(TextSink{position, {}});
            sink.cells.first_only = plan.keep == ColumnPlan::Keep::FirstText;
            break;
        }
        case ColumnPlan::Keep::Steps:
            std::get<ParsedSinks<std::uint64_t>>(sinks_).emplace_back(position, &lines_);
            break;
        case ColumnPlan::Keep::Samples:
            with_sample_type(plan.kind, [&]<typename Value>(std::type_identity<Value>) {
                std::get<ParsedSinks<Value>>(sinks_).emplace_back(position, &lines_);
            });
            break;
    }
}

void TableBuilder::choose_reading() {
    std::uint64_t sample_bytes_per_row = 0;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        whole_row_cells_ = std::max(whole_row_cells_, sink.position + 1);
        if constexpr (!std::same_as<Sink, TextSink> && !std::same_as<Sink, ParsedSink<std::uint64_t>>) {
            sample_bytes_per_row += Sink::STORED_BYTES;
        }
    });
    // A run with more rows than this is certain to fail its encoding, whatever follows it; only a row that reaches
    // every kept column counts, and the text holds no more of those than its bytes allow.
    const std::uint64_t most_run_rows = sample_bytes_per_row == 0 ? NO_ROW : most_log_bytes_ / sample_bytes_per_row;
    auto& steps = std::get<ParsedSinks<std::uint64_t>>(sinks_);
    if (!steps.empty() && most_run_rows < slice_rows(whole_row_cells_ - 1)) {
        most_run_rows_ = most_run_rows;
        if (!runs_fit_) {
            // Only the step counter is read this time, and only its last value kept: a run that passes the limit
            // then fails holding no column, not the 4 GiB of samples it would otherwise hold by then.
            reading_ = Reading::Runs;
            for_each_sink_list([]<typename List>(List& list) {
                if constexpr (!std::same_as<List, ParsedSinks<std::uint64_t>>) {
                    list.clear();
                }
            });
        }
    }
}

std::uint64_t TableBuilder::slice_rows(std::size_t position) const noexcept {
    return reading_ == Reading::Runs ? 1 : (text_bytes_ + 1) / (position + 2) + 1;
}

void TableBuilder::place_columns() {
    choose_reading();
    // Each slice is reserved for the most rows its column could get, which for the columns near the header's start is
    // several times the text; reserved address space takes no memory, so nothing is estimated and nothing moves, and
    // only the pages the rows reach become resident.
    std::size_t bytes = 0;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            slice_offsets_.push_back(bytes);
            bytes += aligned(slice_rows(sink.position) * Sink::STORED_BYTES);
        }
    });
    block_ = pages::Reservation(bytes);
    std::size_t slice = 0;
    for_each_sink([&]<typename Sink>(Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            sink.place(block_.data() + slice_offsets_[slice++]);
        }
    });
    if (const auto& steps = std::get<ParsedSinks<std::uint64_t>>(sinks_); !steps.empty()) {
        followed_step_ = steps.front().next;
    }
}

void TableBuilder::make_rows_usable() {
    const std::uint64_t from = usable_rows_;
    usable_rows_ += ROWS_MADE_USABLE;
    std::size_t slice = 0;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            const std::uint64_t rows = std::min(usable_rows_, slice_rows(sink.position));
            const std::size_t first = aligned(std::min(from, rows) * Sink::STORED_BYTES);
            const std::size_t end = aligned(rows * Sink::STORED_BYTES);
            block_.make_usable(slice_offsets_[slice++] + first, end - first);
        }
    });
}

void TableBuilder::add_row(std::string_view line, const char* readable_end) {
    // The cell starts are recorded up to the last kept column's end, and the tabs past it only counted.
    std::size_t tabs = bytes::find_cell_starts(line, readable_end, starts_.data() + 1, recorded_tabs_);
    // A cell ends at each tab, and the piece after the last tab is a cell when it is not empty.
    bool ends_with_cell = starts_[tabs] < line.size();
    if (tabs == recorded_tabs_) {
        if (const std::size_t more = bytes::count_tabs(line.substr(starts_[tabs])); more != 0) {
            tabs += more;
            // The last of the counted tabs is not looked for (a long trailing cell would be walked again): the piece
            // after it is empty only when the line ends with it.
            ends_with_cell = line.back() != '\t';
        }
    } else {
        starts_[tabs + 1] = line.size() + 1;
    }
    const std::size_t cells = tabs + (ends_with_cell ? 1 : 0);
    if (cells > names_.size()) [[unlikely]] {
        refused_ = messages::too_many_cells;
        // The first cell past the names begins after the tab that ends the last named one.
        std::size_t at = 0;
        for (std::size_t tab = 0; tab < names_.size(); ++tab) {
            at = line.find('\t', at) + 1;
        }
        failure_place_ = place_of_cell(lines_.current(), {}, line.substr(at, line.find('\t', at) - at));
        failure_place_.position = names_.size() + 1;
        return;
    }
    if (cells == 0) {
        lines_.note_empty_line();
        return;
    }
    if (cells < shortest_row_) [[unlikely]] {
        shortest_row_ = cells;
        lines_.note_short_row(cells);
    }
    if (rows_ == usable_rows_) [[unlikely]] {
        make_rows_usable();
    }
    ++rows_;
    for_each_sink_list([&](auto& sinks) { feed(sinks, cells, line.data(), readable_end); });
    if (most_run_rows_ != NO_ROW) [[unlikely]] {
        follow_run(cells >= whole_row_cells_);
    }
}

void TableBuilder::follow_run(bool whole_row) {
    ParsedSink<std::uint64_t>& steps = std::get<ParsedSinks<std::uint64_t>>(sinks_).front();
    if (steps.next == followed_step_) {
        return;  // the row ends before the step counter
    }
    const std::uint64_t step = steps.next[-1];
    if (reading_ == Reading::Runs) {
        steps.next = steps.values;
    }
    followed_step_ = steps.next;
    if (run_rows_ != 0 && step < last_step_) {
        run_rows_ = 0;  // a fall of the step counter starts a run
    }
    last_step_ = step;
    // Only a row that holds every kept cell adds to each column's samples; short rows part the columns, which fails
    // the file at a column that ends before its run, and that is its true verdict.
    run_rows_ += whole_row ? 1U : 0U;
    if (run_rows_ > most_run_rows_) {
        refused_ = messages::log_too_large;
    }
}

template <typename Sink>
void TableBuilder::feed(std::vector<Sink>& sinks, std::size_t cells, const char* line, const char* readable_end) {
    // A local copy, since a sink's rare call into the exact fallback would otherwise make the compiler load the
    // vector's data again for every cell: 0.92 % of a conversion's instructions (callgrind, the generated 8,000-row
    // stage: 187.41 M against 189.13 M without it).
    const std::size_t* const starts = starts_.data();
    const auto cell = [&](std::size_t k) { return CellText{line + starts[k], line + starts[k + 1] - 1, readable_end}; };
    if (cells >= recorded_tabs_) {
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

bool TableBuilder::can_read_on_elsewhere() const noexcept {
    return has_header_ && valid_utf8_ && refused_ == nullptr && reading_ == Reading::Samples &&
           most_run_rows_ == NO_ROW;
}

std::unique_ptr<TableBuilder> TableBuilder::later_part(std::uint64_t text_bytes) const {
    auto later = std::make_unique<TableBuilder>(plan_, text_bytes, runs_fit_, most_log_bytes_);
    later->has_header_ = true;
    later->names_ = names_;
    later->plan_columns();
    return later;
}

void TableBuilder::append(TableBuilder&& later) {
    // A failure in this builder's lines comes first, unless a later byte is not UTF-8, which is told whatever else
    // failed; the later builder counted its lines from 0.
    const std::uint64_t lines_before = lines_.current();
    if (!valid_utf8_ || (refused_ != nullptr && later.valid_utf8_)) {
        return;
    }
    if (!later.valid_utf8_ || later.refused_ != nullptr) {
        valid_utf8_ = later.valid_utf8_;
        refused_ = later.refused_;
        failure_place_ = std::move(later.failure_place_);
        failure_place_.line += failure_place_.line != 0 ? lines_before : 0;
        return;
    }
    lines_.append(later.lines_);
    // The step counter's later values are copied into its slice; the other slices take no later row, and their pages
    // past this part's rows stay untouched.
    while (usable_rows_ < rows_ + later.rows_) {
        make_rows_usable();
    }
    rows_ += later.rows_;
    [&]<std::size_t... List>(std::index_sequence<List...>) {
        const auto append_list = [](auto& sinks, auto& later_sinks) {
            for (std::size_t i = 0; i < sinks.size(); ++i) {
                sinks[i].append(std::move(later_sinks[i]));
            }
        };
        (append_list(std::get<List>(sinks_), std::get<List>(later.sinks_)), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Sinks>>{});
    later_block_ = std::move(later.block_);
}

bool TableBuilder::is_cut_short(std::string_view tail) {
    if (!has_header_ || tail.empty()) {
        return false;
    }
    const std::size_t cells = cells_of(tail);
    if (cells < names_.size() || ends_inside_character(tail)) {
        return true;
    }
    // With every cell there, only the last can have been cut: cut so that it no longer parses ("1.5e-"), the line is
    // as much a cut as one that ends sooner.
    if (tail.back() == '\t') {
        return false;  // its last cell ended with the tab
    }
    const std::size_t last = cells - 1;
    const std::size_t start = tail.rfind('\t') + 1;  // npos + 1 is 0
    const CellText cell{tail.data() + start, tail.data() + tail.size(), tail.data() + tail.size()};
    bool parses = true;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            typename std::remove_pointer_t<decltype(sink.values)> value{};
            parses = parses && (sink.position != last || read_cell(cell, value));
        }
    });
    return !parses;
}

void TableBuilder::take_last_line(std::string_view tail) {
    if (!valid_utf8_) {
        return;
    }
    if (is_cut_short(tail)) {
        lines_.advance();
        lines_.note_cut_line();
        tail = {};
    } else if (const std::size_t valid = bytes::utf8_prefix(tail); valid != tail.size()) {
        valid_utf8_ = false;
        note_not_utf8(tail, valid);
        return;
    } else if (!tail.empty() && refused_ == nullptr) {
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
    if (!valid_utf8_) {
        return std::unexpected(ConversionError{std::make_error_code(std::errc::illegal_byte_sequence),
                                               messages::not_utf8, std::move(failure_place_)});
    }
    if (!has_header_) {
        return fail(messages::invalid_file);
    }
    if (refused_ != nullptr) {
        return fail_at(refused_, std::move(failure_place_));
    }
    if (reading_ == Reading::Runs) {
        return TelemetryTable{};
    }
    TelemetryTable table;
    table.names = std::move(names_);
    table.block = std::move(block_);
    table.later_block = std::move(later_block_);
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
