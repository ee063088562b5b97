#include "telemetry/table_builder.hpp"

#include <algorithm>
#include <unordered_set>

#include "telemetry/bytes.hpp"

namespace kestravel {
namespace {

// The first piece of the file must hold this many rows before their average
// length is trusted to size the columns; fewer say too little.
constexpr std::uint64_t MIN_SAMPLED_LINES = 8;
// Later rows may run a little shorter than the first ones, so room is made
// for 1/128 (under 1 %) more rows than the sample suggests, plus a few for a
// small file, so that the columns need not grow, which would copy them and
// for a moment hold them twice. Telemetry rows grow longer as a stage goes
// on (its times and distances gain digits), so the first rows overestimate
// anyway. The margin stays small because huge pages make all of it resident.
constexpr std::uint64_t ROW_MARGIN_DIVISOR = 128;
constexpr std::uint64_t EXTRA_ROWS = 64;
// When the rows outrun the room after all, the columns move to a block a
// quarter larger.
constexpr std::uint64_t GROWTH_DIVISOR = 4;
// Whatever the first rows suggest (short ones followed by long ones), never
// place more than twice the file plus 1 MiB: untouched room takes only
// address space, and memory is used only as the columns fill.
constexpr std::uint64_t RESERVE_FILE_FACTOR = 2;
constexpr std::uint64_t RESERVE_SLACK_BYTES = std::uint64_t{1} << 20;
// Each column's slice starts on a cache line of its own.
constexpr std::size_t SLICE_ALIGNMENT = 64;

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

}  // namespace

TableBuilder::TableBuilder(TablePlan plan, std::uint64_t expected_bytes)
    : plan_(std::move(plan)), expected_bytes_(expected_bytes) {}

void TableBuilder::add_lines(std::string_view lines) {
    if (!valid_utf8_) {
        return;
    }
    if (!bytes::is_utf8(lines)) {
        valid_utf8_ = false;
        return;
    }
    if (too_many_cells_) {
        return;  // the outcome is known unless a later byte is not UTF-8
    }
    const char* const readable_end = lines.data() + lines.size();
    for (const char* p = lines.data(); p != readable_end && !too_many_cells_;) {
        const char* const line_feed = bytes::find_line_feed(p, readable_end);
        const std::string_view line = line_before(p, line_feed);
        p = line_feed + 1;
        if (has_header_) {
            add_row(line, readable_end);
        } else {
            start(line, std::string_view(p, static_cast<std::size_t>(readable_end - p)));
        }
    }
}

void TableBuilder::start(std::string_view header_line, std::string_view following) {
    has_header_ = true;
    header_too_long_ = header_line.size() > std::numeric_limits<std::uint32_t>::max();
    if (!header_too_long_) {
        read_names(header_line);
        place_columns(expected_rows(following));
    }
    for_each_sink([&](const auto& sink) { recorded_tabs_ = std::max(recorded_tabs_, sink.position + 1); });
    starts_.assign(recorded_tabs_ + 2 + bytes::TAB_SLACK, 0);
}

void TableBuilder::read_names(std::string_view header_line) {
    for (std::size_t at = 0; at <= header_line.size();) {
        const std::size_t tab = std::min(header_line.find('\t', at), header_line.size());
        if (tab > at) {
            names_.push(header_line.substr(at, tab - at));
        }
        at = tab + 1;
    }
    // Only the leftmost column of a name is ever looked up; the names seen are
    // remembered only where the plan could keep them, so a header of millions
    // of names costs little more than its own bytes.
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
}

void TableBuilder::add_sink(std::size_t position, ColumnPlan plan) {
    switch (plan.keep) {
        case ColumnPlan::Keep::Text:
        case ColumnPlan::Keep::FirstText: {
            TextSink& sink = std::get<std::vector<TextSink>>(sinks_).emplace_back(TextSink{position, {}, 0, 0});
            sink.cells.first_only = plan.keep == ColumnPlan::Keep::FirstText;
            break;
        }
        case ColumnPlan::Keep::Steps:
            std::get<ParsedSinks<std::uint64_t>>(sinks_).emplace_back(position);
            break;
        case ColumnPlan::Keep::Samples:
            with_sample_type(plan.kind, [&]<typename Value>(std::type_identity<Value>) {
                std::get<ParsedSinks<Value>>(sinks_).emplace_back(position);
            });
            break;
    }
}

std::uint64_t TableBuilder::expected_rows(std::string_view following) {
    // Every row that adds a cell holds a byte and ends with a line feed or the file.
    const std::uint64_t most = (expected_bytes_ + 1) / 2 + 1;
    const std::uint64_t sampled_lines = bytes::count_line_feeds(following);
    if (sampled_lines < MIN_SAMPLED_LINES || expected_bytes_ == 0) {
        return std::min(most, EXTRA_ROWS);
    }
    const std::uint64_t line_bytes = following.size() / sampled_lines + 1;
    const std::uint64_t estimate = expected_bytes_ / line_bytes;
    std::uint64_t stored_bytes_per_row = 1;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            stored_bytes_per_row += sink.STORED_BYTES;
        }
    });
    const std::uint64_t rows =
        std::min({estimate + estimate / ROW_MARGIN_DIVISOR + EXTRA_ROWS, most,
                  (RESERVE_FILE_FACTOR * expected_bytes_ + RESERVE_SLACK_BYTES) / stored_bytes_per_row});
    std::ranges::for_each(std::get<std::vector<TextSink>>(sinks_),
                          [&](TextSink& sink) { sink.reserve(rows, expected_bytes_); });
    return rows;
}

void TableBuilder::place_columns(std::uint64_t rows) {
    std::size_t bytes = 0;
    for_each_sink([&]<typename Sink>(const Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            bytes += aligned(rows * sink.STORED_BYTES);
        }
    });
    MemoryBlock block(bytes);
    std::size_t offset = 0;
    for_each_sink([&]<typename Sink>(Sink& sink) {
        if constexpr (!std::same_as<Sink, TextSink>) {
            sink.move_to(block.data() + offset);
            offset += aligned(rows * sink.STORED_BYTES);
        }
    });
    block_ = std::move(block);
    capacity_ = rows;
}

void TableBuilder::add_row(std::string_view line, const char* readable_end) {
    // The cell starts are recorded up to the last kept column's end, and the tabs past it only counted.
    std::size_t tabs = bytes::find_cell_starts(line, readable_end, starts_.data() + 1, recorded_tabs_);
    std::size_t after_last_tab = starts_[tabs];
    if (tabs == recorded_tabs_) {
        if (const std::size_t more = bytes::count_tabs(line.substr(after_last_tab)); more != 0) {
            tabs += more;
            after_last_tab = line.rfind('\t') + 1;
        }
    } else {
        starts_[tabs + 1] = line.size() + 1;
    }
    // A cell ends at each tab, and the piece after the last tab is a cell when it is not empty.
    const std::size_t cells = tabs + (after_last_tab < line.size() ? 1 : 0);
    if (cells > names_.size()) {
        too_many_cells_ = true;
        return;
    }
    if (cells == 0) {
        return;
    }
    if (rows_ == capacity_) [[unlikely]] {
        place_columns(capacity_ + capacity_ / GROWTH_DIVISOR + EXTRA_ROWS);  // the first rows promised fewer
    }
    ++rows_;
    for_each_sink_list([&](auto& sinks) { feed(sinks, cells, line.data(), readable_end); });
}

template <typename Sink>
void TableBuilder::feed(std::vector<Sink>& sinks, std::size_t cells, const char* line, const char* readable_end) {
    // A local copy, since a sink's rare call into the exact fallback would
    // otherwise make the compiler load the vector's data again for every cell.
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

Result<TelemetryTable> TableBuilder::finish(std::string_view tail) {
    if (valid_utf8_ && !tail.empty() && !bytes::is_utf8(tail)) {
        valid_utf8_ = false;
    }
    if (!valid_utf8_) {
        return std::unexpected(
            ConversionError{std::make_error_code(std::errc::illegal_byte_sequence), messages::not_utf8});
    }
    if (!tail.empty() && !too_many_cells_) {
        if (has_header_) {
            add_row(tail, tail.data() + tail.size());
        } else {
            start(tail, {});
        }
    }
    if (!has_header_) {
        return fail(messages::invalid_file);
    }
    if (header_too_long_) {
        return fail(messages::header_too_long);
    }
    if (too_many_cells_) {
        return fail(messages::too_many_cells);
    }
    TelemetryTable table;
    table.names = std::move(names_);
    table.block = std::move(block_);
    for_each_sink([&](auto& sink) { table.kept.emplace_back(sink.position, std::move(sink).into_column()); });
    std::ranges::sort(table.kept, {}, &std::pair<std::size_t, Column>::first);
    return table;
}

}  // namespace kestravel
