#include "telemetry/table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "telemetry/cells.hpp"
#include "telemetry/input_file.hpp"
#include "telemetry/pages.hpp"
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

ColumnBlock::ColumnBlock(std::size_t bytes)
    : data_(bytes >= pages::HUGE_PAGE ? pages::map(bytes) : new std::byte[bytes]), size_(bytes) {
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

ColumnBlock::ColumnBlock(ColumnBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ColumnBlock& ColumnBlock::operator=(ColumnBlock&& other) noexcept {
    ColumnBlock taken(std::move(other));
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    return *this;
}

ColumnBlock::~ColumnBlock() {
    if (size_ >= pages::HUGE_PAGE) {
        pages::unmap(data_, size_);
    } else {
        delete[] data_;
    }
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

}  // namespace kestravel
