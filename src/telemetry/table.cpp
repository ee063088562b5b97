#include "telemetry/table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <ranges>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "motec/sample_scan.hpp"
#include "telemetry/input_file.hpp"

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

SampleCells SampleCells::of_kind(SampleKind kind) {
    SampleCells cells;
    switch (kind) {
        case SampleKind::Int16:
            cells.values.emplace<0>();
            break;
        case SampleKind::Int32:
            cells.values.emplace<1>();
            break;
        case SampleKind::Float32:
            cells.values.emplace<2>();
            break;
    }
    return cells;
}

std::uint64_t SampleCells::size() const noexcept {
    return std::visit([](const auto& column) -> std::uint64_t { return column.size(); }, values);
}

std::span<const std::byte> SampleCells::rows(std::uint64_t first, std::uint64_t end) const noexcept {
    return std::visit([&](const auto& column) { return std::as_bytes(std::span(column).subspan(first, end - first)); },
                      values);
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

std::optional<Column> TablePlan::storage_for(std::string_view name, bool taken) const {
    if (taken && !keep_text_) {
        return std::nullopt;
    }
    if (name == columns::steps && !taken) {
        return StepCells{};
    }
    if (keep_text_ || name == columns::timestamp) {
        return TextCells{};
    }
    if (name == columns::car || name == columns::stage) {
        TextCells first;
        first.first_only = true;
        return first;
    }
    if (const auto it = kinds_.find(name); it != kinds_.end()) {
        return SampleCells::of_kind(it->second);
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

bool operator==(const NameList& names, const std::vector<std::string>& expected) {
    return std::ranges::equal(std::views::iota(std::size_t{0}, names.size()), expected,
                              [&](std::size_t i, const std::string& name) { return names[i] == name; });
}

std::optional<std::size_t> TelemetryTable::find_column(std::string_view name) const noexcept {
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

// Where the cells of one kept column go, and where its cell of the current row lies.
struct TableBuilder::Slot {
    std::size_t position = 0;
    const char* cell_start = nullptr;
    const char* cell_end = nullptr;
    TextCells* text = nullptr;
    StepCells* steps = nullptr;
    SampleCells* samples = nullptr;
    std::vector<std::int16_t>* int16s = nullptr;
    std::vector<std::int32_t>* int32s = nullptr;
    std::vector<float>* floats = nullptr;
};

TableBuilder::TableBuilder(TablePlan plan, std::uint64_t expected_bytes)
    : plan_(std::move(plan)), expected_bytes_(expected_bytes) {}

TableBuilder::~TableBuilder() = default;

namespace {

std::string_view strip_line_end(std::string_view line) {
    line.remove_suffix(1);  // the line feed
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Returns the first tab in [p, end), or `end`; cells are short, so this
// beats a library call per cell.
const char* find_tab(const char* p, const char* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t x = word ^ (ones * '\t');
        const std::uint64_t zero_bytes = (x - ones) & ~x & (ones * 0x80);
        if (zero_bytes != 0) {
            return p + (std::countr_zero(zero_bytes) >> 3);
        }
        p += 8;
    }
    while (p != end && *p != '\t') {
        ++p;
    }
    return p;
}

// Parses the cell [p, cell_end) of a line ending at `line_end` onto `values`.
// The quick path reads the cell in place (it may look ahead to the line's
// end); what it does not take, the full parser decides. A cell that does not
// parse keeps its place as 0.
template <auto scan, auto read, typename Value>
void store(SampleCells& cells, std::vector<Value>& values, const char* p, const char* cell_end, const char* line_end) {
    Value value{};
    if (scan(p, line_end, value) == nullptr) [[unlikely]] {
        if (!read(std::string_view(p, static_cast<std::size_t>(cell_end - p)), value)) {
            value = Value{};
            if (cells.first_bad == NO_ROW) {
                cells.first_bad = values.size();
            }
        }
    }
    values.push_back(value);
}

void store_steps(StepCells& cells, std::string_view text) {
    const auto value = parse_steps(text);
    if (!value && cells.first_bad == NO_ROW) {
        cells.first_bad = cells.values.size();
    }
    cells.values.push_back(value.value_or(0));
}

std::uint64_t count_lines(std::string_view text) {
    return static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
}

}  // namespace

void TableBuilder::add_lines(std::string_view lines) {
    if (!valid_utf8_) {
        return;
    }
    if (!is_utf8(lines)) {
        valid_utf8_ = false;
        return;
    }
    if (too_many_cells_) {
        return;  // the outcome is known unless a later byte is not UTF-8
    }
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n') + 1;
        const std::string_view line = strip_line_end(lines.substr(0, end));
        lines.remove_prefix(end);
        if (!has_header_) {
            start(line, lines);
        } else {
            add_row(line);
            if (too_many_cells_) {
                return;
            }
        }
    }
}

void TableBuilder::start(std::string_view header_line, std::string_view following) {
    has_header_ = true;
    if (header_line.size() > std::numeric_limits<std::uint32_t>::max()) {
        header_too_long_ = true;
        return;
    }
    std::size_t at = 0;
    while (at <= header_line.size()) {
        const std::size_t tab = std::min(header_line.find('\t', at), header_line.size());
        if (tab > at) {
            table_.names.push(header_line.substr(at, tab - at));
        }
        at = tab + 1;
    }

    // Only the leftmost column of a name is ever looked up; the names seen are
    // remembered only where the plan could keep them, so a header of millions
    // of names costs little more than its own bytes.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < table_.names.size(); ++i) {
        const std::string_view name = table_.names[i];
        if (!plan_.keeps(name)) {
            continue;
        }
        const bool taken = !seen.insert(name).second;
        if (auto column = plan_.storage_for(name, taken)) {
            table_.kept.emplace_back(i, std::move(*column));
        }
    }

    // Size the kept columns from the length of the first rows, so that they
    // fill without being moved; reserving only takes address space.
    const std::uint64_t sample_lines = count_lines(following);
    std::uint64_t rows = 0;
    std::uint64_t stored_bytes_per_row = 0;
    for (const auto& [position, column] : table_.kept) {
        const auto* samples = std::get_if<SampleCells>(&column);
        stored_bytes_per_row += samples != nullptr ? sample_size(samples->kind()) : std::uint64_t{8};
    }
    if (sample_lines >= 8 && expected_bytes_ > 0 && stored_bytes_per_row > 0) {
        const std::uint64_t line_bytes = following.size() / sample_lines + 1;
        rows = expected_bytes_ / line_bytes + expected_bytes_ / line_bytes / 32 + 64;
        rows = std::min(rows, (2 * expected_bytes_ + (1U << 20)) / stored_bytes_per_row);
    }

    slots_.resize(table_.kept.size());
    for (std::size_t k = 0; k < table_.kept.size(); ++k) {
        auto& [position, column] = table_.kept[k];
        Slot& slot = slots_[k];
        slot.position = position;
        const auto index = static_cast<std::uint32_t>(k);
        if (auto* text = std::get_if<TextCells>(&column)) {
            text->ends.reserve(text->first_only ? 1 : rows);
            slot.text = text;
            text_slots_.push_back(index);
        } else if (auto* steps = std::get_if<StepCells>(&column)) {
            steps->values.reserve(rows);
            slot.steps = steps;
            text_slots_.push_back(index);
        } else if (auto* samples = std::get_if<SampleCells>(&column)) {
            std::visit([&](auto& values) { values.reserve(rows); }, samples->values);
            slot.samples = samples;
            slot.int16s = std::get_if<std::vector<std::int16_t>>(&samples->values);
            slot.int32s = std::get_if<std::vector<std::int32_t>>(&samples->values);
            slot.floats = std::get_if<std::vector<float>>(&samples->values);
            if (slot.int16s != nullptr) {
                int16_slots_.push_back(index);
            } else if (slot.int32s != nullptr) {
                int32_slots_.push_back(index);
            } else {
                float_slots_.push_back(index);
            }
        }
    }
}

void TableBuilder::add_row(std::string_view line) {
    const std::size_t column_count = table_.names.size();
    const char* const end = line.data() + line.size();

    // Where the cells of the kept columns lie: a cell ends at each tab, and the
    // piece after the last tab is a cell when it is not empty. The kept
    // columns are met in header order, so one index follows them.
    std::size_t cells = 0;
    std::size_t next_slot = 0;
    std::size_t next_position = slots_.empty() ? column_count : slots_.front().position;
    const char* cell_start = line.data();
    const auto close_cell = [&](const char* cell_end) {
        if (cells == column_count) {
            too_many_cells_ = true;
            return false;
        }
        if (cells == next_position) {
            slots_[next_slot].cell_start = cell_start;
            slots_[next_slot].cell_end = cell_end;
            ++next_slot;
            next_position = next_slot < slots_.size() ? slots_[next_slot].position : column_count;
        }
        ++cells;
        cell_start = cell_end + 1;
        return true;
    };
    const char* p = line.data();
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t');
    for (; end - p >= 16; p += 16) {
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), tab)));
        for (; mask != 0; mask &= mask - 1) {
            if (!close_cell(p + std::countr_zero(mask))) {
                return;
            }
        }
    }
#endif
    for (; (p = find_tab(p, end)) != end; ++p) {
        if (!close_cell(p)) {
            return;
        }
    }
    if (cell_start != end && !close_cell(end)) {
        return;
    }

    for (const std::uint32_t k : float_slots_) {
        const Slot& slot = slots_[k];
        if (slot.position >= cells)
            break;
        store<detail::scan_float32, read_float32>(*slot.samples, *slot.floats, slot.cell_start, slot.cell_end, end);
    }
    for (const std::uint32_t k : int32_slots_) {
        const Slot& slot = slots_[k];
        if (slot.position >= cells)
            break;
        store<detail::scan_int<std::int32_t>, read_int32>(*slot.samples, *slot.int32s, slot.cell_start, slot.cell_end,
                                                          end);
    }
    for (const std::uint32_t k : int16_slots_) {
        const Slot& slot = slots_[k];
        if (slot.position >= cells)
            break;
        store<detail::scan_int<std::int16_t>, read_int16>(*slot.samples, *slot.int16s, slot.cell_start, slot.cell_end,
                                                          end);
    }
    for (const std::uint32_t k : text_slots_) {
        const Slot& slot = slots_[k];
        if (slot.position >= cells)
            break;
        const std::string_view text(slot.cell_start, static_cast<std::size_t>(slot.cell_end - slot.cell_start));
        if (slot.text != nullptr) {
            slot.text->push(text);
        } else {
            store_steps(*slot.steps, text);
        }
    }
}

Result<TelemetryTable> TableBuilder::finish(std::string_view tail) {
    if (valid_utf8_ && !tail.empty() && !is_utf8(tail)) {
        valid_utf8_ = false;
    }
    if (!valid_utf8_) {
        return std::unexpected(
            ConversionError{std::make_error_code(std::errc::illegal_byte_sequence), messages::not_utf8});
    }
    if (!tail.empty() && !too_many_cells_) {
        if (!has_header_) {
            start(tail, {});
        } else {
            add_row(tail);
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
    return std::move(table_);
}

Result<TelemetryTable> read_table_from_text(std::string_view text, const TablePlan& plan) {
    TableBuilder builder(plan, text.size());
    const std::size_t last_line_feed = text.rfind('\n');
    const std::size_t whole = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    builder.add_lines(text.substr(0, whole));
    return builder.finish(text.substr(whole));
}

Result<TelemetryTable> read_table(const std::filesystem::path& path, const TablePlan& plan) {
    auto file = InputFile::open(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    TableBuilder builder(plan, file->size());
    // A buffer that is reused for every piece keeps memory flat; a line longer
    // than the buffer grows it.
    std::vector<char> buffer(std::size_t{1} << 20);
    std::size_t held = 0;
    for (;;) {
        if (held == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        auto got = file->read(std::span(buffer).subspan(held));
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            break;
        }
        const std::string_view fresh(buffer.data() + held, *got);
        const std::size_t last = fresh.rfind('\n');
        held += *got;
        if (last == std::string_view::npos) {
            continue;
        }
        const std::size_t whole = held - *got + last + 1;
        builder.add_lines(std::string_view(buffer.data(), whole));
        std::memmove(buffer.data(), buffer.data() + whole, held - whole);
        held -= whole;
    }
    return builder.finish(std::string_view(buffer.data(), held));
}

bool is_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Telemetry is nearly all ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
        if (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) == 0) {
            i += 16;
            continue;
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // no overlong forms
            if (lead == 0xED)
                high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;  // no overlong forms
            if (lead == 0xF4)
                high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length || s[i + 1] < low || s[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace kestravel
