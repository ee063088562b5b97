#include "telemetry/table.hpp"

#include <algorithm>
#include <utility>

#include "telemetry/bytes.hpp"
#include "telemetry/cells.hpp"
#include "telemetry/input_file.hpp"
#include "telemetry/table_builder.hpp"

namespace kestravel {

static_assert(std::endian::native == std::endian::little, "samples are stored in memory as the log stores them");

std::string_view TextCells::cell(std::uint64_t row) const noexcept {
    const std::uint64_t begin = row == 0 ? 0 : ends[row - 1];
    return std::string_view(bytes).substr(begin, ends[row] - begin);
}

void TextCells::push(std::string_view text) {
    if (!first_only || count == 0) {
        bytes.append(text);
        ends.push_back(bytes.size());
    }
    ++count;
}

const char* SampleCells::failure_message() const noexcept {
    return parse_failure_message(kind);
}

FailurePlace place_of_cell(std::uint64_t line, std::string_view column, std::string_view text) {
    return FailurePlace{.line = line,
                        .column = std::string(column),
                        .in_cell = true,
                        .cell = std::string(text.substr(0, FailurePlace::CELL_TEXT_LIMIT)),
                        .cell_bytes = text.size()};
}

void TableLines::note_bad_cell(std::size_t position, std::string_view text) noexcept {
    try {
        bad_cells_.push_back(
            {position, current_, std::string(text.substr(0, FailurePlace::CELL_TEXT_LIMIT)), text.size()});
    } catch (...) {
        // Only the place is lost: the column still remembers that a cell failed.
    }
}

void TableLines::note_empty_line() noexcept {
    if (first_empty_line_ == 0) {
        first_empty_line_ = current_;
    }
}

void TableLines::note_header(std::size_t names) noexcept {
    header_names_ = names;
}

void TableLines::note_short_row(std::size_t cells) {
    short_rows_.push_back({cells, current_});
}

FailurePlace TableLines::bad_cell(std::size_t position, std::string_view name) const {
    const auto it = std::ranges::find(bad_cells_, position, &BadCell::position);
    if (it == bad_cells_.end()) {
        return FailurePlace{.column = std::string(name)};  // its place was lost to a shortage of memory
    }
    return FailurePlace{
        .line = it->line, .column = std::string(name), .in_cell = true, .cell = it->text, .cell_bytes = it->bytes};
}

FailurePlace TableLines::short_column(std::size_t position, std::string_view name) const {
    const auto it = std::ranges::find_if(short_rows_, [&](const ShortRow& row) { return row.cells <= position; });
    if (it == short_rows_.end()) {
        return FailurePlace{.column = std::string(name)};
    }
    return FailurePlace{
        .line = it->line, .column = std::string(name), .line_cells = it->cells, .header_names = header_names_};
}

std::uint64_t TableLines::line_of_row(std::uint64_t row) const noexcept {
    const std::uint64_t line = row + 2;
    const std::uint64_t first_short = short_rows_.empty() ? 0 : short_rows_.front().line;
    for (const std::uint64_t parting : {first_empty_line_, first_short}) {
        if (parting != 0 && parting <= line) {
            return 0;
        }
    }
    return line;
}

TablePlan TablePlan::all_text() {
    TablePlan plan;
    plan.keep_text_ = true;
    return plan;
}

TablePlan TablePlan::samples(std::unordered_map<std::string_view, SampleKind> kinds) {
    TablePlan plan;
    plan.kinds_ = std::move(kinds);
    return plan;
}

bool TablePlan::keeps(std::string_view name) const {
    return keep_text_ || name == columns::steps || name == columns::car || name == columns::stage ||
           name == columns::timestamp || kinds_.contains(name);
}

std::optional<ColumnPlan> TablePlan::column(std::string_view name, bool taken) const {
    using Keep = ColumnPlan::Keep;
    if (taken && !keep_text_) {
        return std::nullopt;
    }
    if (name == columns::steps && !taken) {
        return ColumnPlan{Keep::Steps};
    }
    if (keep_text_ || name == columns::timestamp) {
        return ColumnPlan{Keep::Text};
    }
    if (name == columns::car || name == columns::stage) {
        return ColumnPlan{Keep::FirstText};
    }
    if (const auto it = kinds_.find(name); it != kinds_.end()) {
        return ColumnPlan{Keep::Samples, it->second};
    }
    return std::nullopt;
}

std::string_view NameList::operator[](std::size_t index) const noexcept {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

void NameList::push(std::string_view name) {
    bytes_.append(name);
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

std::optional<std::size_t> TelemetryTable::find_column(std::string_view name) const noexcept {
    if (const auto it = kept_positions.find(name); it != kept_positions.end()) {
        return it->second;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

const Column* TelemetryTable::column(std::size_t index) const noexcept {
    const auto it = std::ranges::lower_bound(kept, index, {}, &std::pair<std::size_t, Column>::first);
    return it != kept.end() && it->first == index ? &it->second : nullptr;
}

Result<TelemetryTable> read_table_from_text(std::string_view text, const TablePlan& plan) {
    // A file's reading refuses a line past the limit before it holds it, and so before it reads anything after it;
    // the text in memory is held to the same rule first.
    std::uint64_t line = 1;
    for (const char* p = text.data(); p != text.data() + text.size(); ++line) {
        const char* const line_feed = bytes::find_line_feed(p, text.data() + text.size());
        if (static_cast<std::size_t>(line_feed - p) + (line_feed != text.data() + text.size() ? 1U : 0U) >
            MAX_LINE_BYTES) {
            return fail_at(messages::line_too_long, FailurePlace{.line = line});
        }
        p = line_feed == text.data() + text.size() ? line_feed : line_feed + 1;
    }
    return build_table(plan, text.size(), [&](TableBuilder& builder) -> Result<std::string_view> {
        const std::size_t whole = text.rfind('\n') + 1;  // 0 without a line feed
        builder.add_lines(text.substr(0, whole));
        return text.substr(whole);
    });
}

Result<TelemetryTable> read_table(const std::filesystem::path& path, const TablePlan& plan) {
    auto file = InputFile::open(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    ReadBuffer buffer;
    auto table = build_table(plan, file->size(), [&](TableBuilder& builder) -> Result<std::string_view> {
        // Every reading takes the bytes the file held when it was opened, so a file that grows meanwhile cannot outrun
        // the room its size gave the columns.
        auto tail = read_lines(*file, buffer, [&](std::string_view lines) { builder.add_lines(lines); });
        if (!tail && tail.error().message == messages::line_too_long) {
            tail.error().place.line = builder.next_line();
        }
        return tail;
    });
    // A file that changed while it was read (rewritten in place at its own size, say) was read as a mix of its
    // versions: that, not whatever the reading made of the mix, is its failure.
    if (auto same = file->unchanged(); !same || !*same) {
        return same ? fail(messages::changed_while_read) : std::unexpected(std::move(same.error()));
    }
    return table;
}

}  // namespace kestravel
