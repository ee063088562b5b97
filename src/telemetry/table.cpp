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

namespace {

// The reader's buffer, from the heap: a huge page would save its 256 page
// faults but add 1 MiB to the peak, which the columns' room needs more.
constexpr std::size_t READ_BUFFER_BYTES = std::size_t{1} << 20;

}  // namespace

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

MemoryBlock::MemoryBlock(std::size_t bytes)
    : data_(bytes >= pages::HUGE_PAGE ? pages::map(bytes) : new std::byte[bytes]), size_(bytes) {
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
    MemoryBlock taken(std::move(other));
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    return *this;
}

MemoryBlock::~MemoryBlock() {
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
    MemoryBlock buffer(READ_BUFFER_BYTES);
    std::size_t held = 0;
    for (;;) {
        if (held == buffer.size()) {
            MemoryBlock larger(buffer.size() * 2);
            std::memcpy(larger.data(), buffer.data(), held);
            buffer = std::move(larger);
        }
        auto got = file->read(std::span(reinterpret_cast<char*>(buffer.data()) + held, buffer.size() - held));
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            break;
        }
        const char* const text = reinterpret_cast<const char*>(buffer.data());
        const std::size_t last = std::string_view(text + held, *got).rfind('\n');
        held += *got;
        if (last == std::string_view::npos) {
            continue;
        }
        const std::size_t whole = held - *got + last + 1;
        builder.add_lines(std::string_view(text, whole));
        std::memmove(buffer.data(), buffer.data() + whole, held - whole);
        held -= whole;
    }
    return builder.finish(std::string_view(reinterpret_cast<const char*>(buffer.data()), held));
}

}  // namespace kestravel
