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
// for 1/32 (about 3 %) more rows than the sample suggests, plus a few for a
// small file, so that the columns need not grow, which would copy them and
// for a moment hold them twice.
constexpr std::uint64_t ROW_MARGIN_DIVISOR = 32;
constexpr std::uint64_t EXTRA_ROWS = 64;
// Whatever the first rows suggest (short ones followed by long ones), never
// reserve more than twice the file plus 1 MiB: reserving takes only address
// space, and memory is used only as the columns fill.
constexpr std::uint64_t RESERVE_FILE_FACTOR = 2;
constexpr std::uint64_t RESERVE_SLACK_BYTES = std::uint64_t{1} << 20;

// Returns the line without its line end ("\n" or "\r\n"), given the position of its line feed.
std::string_view line_before(const char* first, const char* line_feed) {
    std::string_view line(first, static_cast<std::size_t>(line_feed - first));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Returns the number of tabs up to the end of the last of `sinks` (its
// header position + 1), or 0 without sinks.
template <typename Sink>
std::size_t last_position(const std::vector<Sink>& sinks) {
    return sinks.empty() ? 0 : sinks.back().position + 1;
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
        reserve(following);
    }
    std::apply([&](const auto&... lists) { ((recorded_tabs_ = std::max(recorded_tabs_, last_position(lists))), ...); },
               sinks_);
    bounds_.assign(recorded_tabs_ + 2 + bytes::TAB_SLACK, 0);
    bounds_[0] = BEFORE_LINE;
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
        if (auto column = plan_.storage_for(name, taken)) {
            add_sink(i, std::move(*column));
        }
    }
}

void TableBuilder::add_sink(std::size_t position, Column column) {
    if (auto* text = std::get_if<TextCells>(&column)) {
        std::get<std::vector<TextSink>>(sinks_).push_back(TextSink{position, std::move(*text)});
    } else if (std::holds_alternative<StepCells>(column)) {
        std::get<std::vector<ParsedSink<std::uint64_t>>>(sinks_).emplace_back(position);
    } else {
        std::visit(
            [&]<typename Value>(const std::vector<Value>&) {
                std::get<std::vector<ParsedSink<Value>>>(sinks_).emplace_back(position);
            },
            std::get<SampleCells>(column).values);
    }
}

void TableBuilder::reserve(std::string_view following) {
    std::uint64_t stored_bytes_per_row = 0;
    std::apply(
        [&](const auto&... lists) {
            ((stored_bytes_per_row += lists.size() * std::decay_t<decltype(lists)>::value_type::STORED_BYTES), ...);
        },
        sinks_);
    const std::uint64_t sampled_lines = bytes::count_line_feeds(following);
    if (sampled_lines < MIN_SAMPLED_LINES || expected_bytes_ == 0 || stored_bytes_per_row == 0) {
        return;
    }
    const std::uint64_t line_bytes = following.size() / sampled_lines + 1;
    const std::uint64_t estimate = expected_bytes_ / line_bytes;
    const std::uint64_t rows =
        std::min(estimate + estimate / ROW_MARGIN_DIVISOR + EXTRA_ROWS,
                 (RESERVE_FILE_FACTOR * expected_bytes_ + RESERVE_SLACK_BYTES) / stored_bytes_per_row);
    std::apply([&](auto&... lists) { ((std::ranges::for_each(lists, [&](auto& sink) { sink.reserve(rows); })), ...); },
               sinks_);
}

void TableBuilder::add_row(std::string_view line, const char* readable_end) {
    // The tabs are recorded up to the last kept column's end, and only counted past it.
    std::size_t tabs = bytes::find_tabs(line, readable_end, bounds_.data() + 1, recorded_tabs_);
    std::size_t last_tab = bounds_[tabs];
    if (tabs == recorded_tabs_) {
        if (const std::size_t more = bytes::count_tabs(line.substr(last_tab + 1)); more != 0) {
            tabs += more;
            last_tab = line.rfind('\t');
        }
    } else {
        bounds_[tabs + 1] = line.size();
    }
    // A cell ends at each tab, and the piece after the last tab is a cell when it is not empty.
    const std::size_t cells = tabs + (last_tab + 1 < line.size() ? 1 : 0);
    if (cells > names_.size()) {
        too_many_cells_ = true;
        return;
    }
    std::apply([&](auto&... lists) { (feed(lists, cells, line.data(), readable_end), ...); }, sinks_);
}

template <typename Sink>
void TableBuilder::feed(std::vector<Sink>& sinks, std::size_t cells, const char* line, const char* readable_end) {
    for (Sink& sink : sinks) {
        if (sink.position >= cells) {
            break;  // the sinks are in header order: the row ends before this one and the rest
        }
        // The start's offset is summed first, so that BEFORE_LINE wraps to 0 before it meets a pointer.
        const std::size_t start = bounds_[sink.position] + 1;
        sink.take(CellText{line + start, line + bounds_[sink.position + 1], readable_end});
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
    TelemetryTable table{std::move(names_), {}};
    std::apply(
        [&](auto&... lists) {
            ((std::ranges::for_each(
                 lists, [&](auto& sink) { table.kept.emplace_back(sink.position, std::move(sink).into_column()); })),
             ...);
        },
        sinks_);
    std::ranges::sort(table.kept, {}, &std::pair<std::size_t, Column>::first);
    return table;
}

}  // namespace kestravel
