#include "telemetry/table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "telemetry/bytes.hpp"
#include "telemetry/cells.hpp"
#include "telemetry/input_file.hpp"
#include "telemetry/table_builder.hpp"

namespace kestravel {

namespace {

// The reader's buffer at first; a line longer than it doubles it, up to MAX_LINE_BYTES.
constexpr std::size_t READ_BUFFER_BYTES = std::size_t{1} << 20;
// A long line's buffer is its length rounded up to a power of two, which stays within the limit only while the limit
// is one.
static_assert(std::has_single_bit(MAX_LINE_BYTES) && READ_BUFFER_BYTES <= MAX_LINE_BYTES);

struct FreeBytes {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
};

// The reader's buffer, never cleared (a small file touches only the pages it is read into), and resized with realloc,
// which moves a large block by remapping its pages. Freeing a block of megabytes instead would make the C library serve
// later blocks up to that size from its heap, which keeps the room that a growing text column leaves behind: 5 MB more
// at the peak for a file with a 3 MB line.
class ReadBuffer {
public:
    // Makes a buffer of `bytes`, a power of two no larger than READ_BUFFER_BYTES; throws std::bad_alloc when memory is
    // short.
    explicit ReadBuffer(std::size_t bytes) : first_size_(bytes) { resize(bytes); }

    char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    // Returns the size the buffer was made with, which it takes again once a long line has passed.
    std::size_t first_size() const noexcept { return first_size_; }

    // Keeps the first min(size(), `size`) bytes; throws std::bad_alloc when memory is short.
    void resize(std::size_t size) {
        char* const bytes = static_cast<char*>(std::realloc(bytes_.get(), size));
        if (bytes == nullptr) {
            throw std::bad_alloc();
        }
        static_cast<void>(bytes_.release());
        bytes_.reset(bytes);
        size_ = size;
    }

private:
    std::unique_ptr<char, FreeBytes> bytes_;
    std::size_t size_ = 0;
    std::size_t first_size_;
};

// Returns the length of the line that starts at byte `start` of the file, of which the first `known` bytes have no line
// feed, its line feed included (or up to `end`, where the part read ends, for a last line without one); reads on
// through `scratch` without holding the line. Fails with the system's error, when the file ends before `end`, and as
// soon as the line passes MAX_LINE_BYTES, so that a file without line ends is refused without being held.
Result<std::uint64_t> measure_line(InputFile& file, std::uint64_t start, std::uint64_t known, std::uint64_t end,
                                   std::span<char> scratch) {
    std::uint64_t length = known;
    for (std::uint64_t at = start + known; at != end && length <= MAX_LINE_BYTES;) {
        auto got = file.read_at(at, scratch.first(std::min<std::uint64_t>(scratch.size(), end - at)));
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            return fail(messages::changed_while_read);  // shortened since it was opened
        }
        const char* const line_feed = bytes::find_line_feed(scratch.data(), scratch.data() + *got);
        length += static_cast<std::uint64_t>(line_feed - scratch.data());
        if (line_feed != scratch.data() + *got) {
            ++length;
            break;
        }
        at += *got;
    }
    if (length > MAX_LINE_BYTES) {
        return fail(messages::line_too_long);
    }
    return length;
}

// Reads bytes [from, to) of the file, `from` starting a line and `to` ending one or the size the file had when opened,
// into `buffer`, handing `take` each piece of whole lines; returns the last line when it has no line feed, which stays
// in `buffer`. A line longer than the buffer is measured before the buffer grows to hold it. Fails with the system's
// error, when the file ends before `to`, and as soon as a line is longer than MAX_LINE_BYTES.
template <typename Take>
Result<std::string_view> read_lines(InputFile& file, ReadBuffer& buffer, std::uint64_t from, std::uint64_t to,
                                    Take&& take) {
    std::size_t held = 0;
    for (std::uint64_t at = from; at != to;) {
        if (held == buffer.size()) {
            std::array<char, 1 << 16> scratch;
            auto length = measure_line(file, at - held, held, to, scratch);
            if (!length) {
                return std::unexpected(std::move(length.error()));
            }
            buffer.resize(std::bit_ceil(static_cast<std::size_t>(*length)));
        }
        char* const text = buffer.data();
        auto got = file.read_at(at, std::span(text + held, std::min<std::uint64_t>(buffer.size() - held, to - at)));
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            return fail(messages::changed_while_read);  // shortened since it was opened
        }
        at += *got;
        const std::size_t last = std::string_view(text + held, *got).rfind('\n');
        held += *got;
        if (last == std::string_view::npos) {
            continue;
        }
        const std::size_t whole = held - *got + last + 1;
        take(std::string_view(text, whole));
        std::memmove(text, text + whole, held - whole);
        held -= whole;
        if (buffer.size() > buffer.first_size() && held < buffer.first_size()) {
            buffer.resize(buffer.first_size());  // a long line has passed: its room goes back
        }
    }
    return std::string_view(buffer.data(), held);
}

// The smallest text read in two parts at once, on two threads: below it a conversion takes a few hundredths of a second
// whichever way it is read, and a batch of small files already keeps every processor busy with one file each.
constexpr std::uint64_t TWO_PARTS_FROM_BYTES = std::uint64_t{8} << 20;

// How far from a text's middle the start of its later part is looked for.
constexpr std::size_t MIDDLE_SEARCH_BYTES = std::size_t{1} << 16;

// Returns whether a text of `size` bytes may be read in two parts at once: it is large enough to gain from a second
// thread, and the machine has a second processor for it.
bool worth_two_parts(std::uint64_t size) {
    return size >= TWO_PARTS_FROM_BYTES && std::thread::hardware_concurrency() >= 2;
}

// Returns where the later part of a text of `size` bytes starts: at the first line start after its middle that
// `middle`, the bytes from the middle on, holds, or 0 for a text read in one part (no line feed there, or only the
// text's last byte).
std::uint64_t later_part_start(std::uint64_t size, std::string_view middle) {
    const std::size_t line_feed = middle.find('\n');
    if (line_feed == std::string_view::npos || size / 2 + line_feed + 1 == size) {
        return 0;
    }
    return size / 2 + line_feed + 1;
}

// Has `builder` take a text of `size` bytes through `read_part(part, from, to, after_lines)`, which hands the builder
// `part` the whole lines of bytes [from, to), calling `after_lines()` after each piece, and then the last line, and
// fails as the reading does. From `later_start` on (a line start; 0 for none), the lines are taken by a builder of
// their own on a thread of their own, started once `builder` has the header, and appended to `builder` once both are
// done; the text is read in one part when the header or the reading does not allow that, or no thread starts. Fails
// as `read_part` does, the earlier part's failure first.
template <typename ReadPart>
Result<void> read_in_parts(TableBuilder& builder, std::uint64_t size, std::uint64_t later_start, ReadPart&& read_part) {
    const auto nothing = [] {};
    if (later_start == 0) {
        return read_part(builder, 0, size, nothing);
    }
    const auto read_later = [&](std::unique_ptr<TableBuilder> part) -> Result<std::unique_ptr<TableBuilder>> {
        if (auto read = read_part(*part, later_start, size, nothing); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return part;
    };
    std::future<Result<std::unique_ptr<TableBuilder>>> later;
    auto first = read_part(builder, 0, later_start, [&] {
        if (!later.valid() && builder.can_read_on_elsewhere()) {
            try {
                later = std::async(std::launch::async, read_later, builder.later_part(size - later_start));
            } catch (const std::system_error&) {
                // No thread could start: this builder reads on.
            }
        }
    });
    if (!later.valid()) {
        return first ? read_part(builder, later_start, size, nothing) : first;
    }
    auto second = later.get();
    if (!first || !second) {
        return !first ? first : std::unexpected(std::move(second.error()));
    }
    builder.append(std::move(**second));
    return {};
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "samples are stored in memory as the log stores them");

std::string_view TextCells::cell(std::uint64_t row) const noexcept {
    if (row >= ends.size()) {
        return later->cell(row - ends.size());
    }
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

void TextCells::append(TextCells&& later_cells) {
    count += later_cells.count;
    if (later_cells.ends.empty() || (first_only && !ends.empty())) {
        return;
    }
    if (ends.empty()) {
        bytes = std::move(later_cells.bytes);
        ends = std::move(later_cells.ends);
        return;
    }
    // Kept where they are: joined, the two parts' texts and the whole would all be held at once, at the peak.
    later = std::make_unique<TextCells>(std::move(later_cells));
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

void TableLines::append(const TableLines& later) {
    const std::uint64_t before = current_;
    for (const BadCell& cell : later.bad_cells_) {
        if (std::ranges::find(bad_cells_, cell.position, &BadCell::position) == bad_cells_.end()) {
            bad_cells_.push_back({cell.position, before + cell.line, cell.text, cell.bytes});
        }
    }
    // Each later row that fell short is one that ended before every earlier one of its own part; of those, only the
    // ones that end before every row of this part too fall in the whole text.
    for (const ShortRow& row : later.short_rows_) {
        if (short_rows_.empty() || row.cells < short_rows_.back().cells) {
            short_rows_.push_back({row.cells, before + row.line});
        }
    }
    const auto moved = [&](std::uint64_t line) { return line == 0 ? 0 : before + line; };
    first_empty_line_ = first_empty_line_ != 0 ? first_empty_line_ : moved(later.first_empty_line_);
    cut_line_ = moved(later.cut_line_);
    current_ += later.current_;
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
    for (const char* p = text.data(); p != text.data() + text.size();) {
        const char* const line_feed = bytes::find_line_feed(p, text.data() + text.size());
        if (static_cast<std::size_t>(line_feed - p) + (line_feed != text.data() + text.size() ? 1U : 0U) >
            MAX_LINE_BYTES) {
            return fail(messages::line_too_long);
        }
        p = line_feed == text.data() + text.size() ? line_feed : line_feed + 1;
    }
    const bool two_parts = worth_two_parts(text.size());
    return read_text_in_two(
        text, plan, two_parts ? later_part_start(text.size(), text.substr(text.size() / 2, MIDDLE_SEARCH_BYTES)) : 0);
}

Result<TelemetryTable> read_text_in_two(std::string_view text, const TablePlan& plan, std::uint64_t later_start) {
    return build_table(plan, text.size(), [&](TableBuilder& builder) -> Result<std::string_view> {
        auto read = read_in_parts(
            builder, text.size(), later_start,
            [&](TableBuilder& part, std::uint64_t from, std::uint64_t to, auto&& after_lines) {
                const std::string_view lines = text.substr(from, to - from);
                const std::size_t whole = lines.rfind('\n') + 1;  // 0 without a line feed
                // The first line goes on its own, so that a later part starts as soon as the
                // header is known, as it does in a file's reading.
                const std::size_t first = lines.find('\n') + 1;
                for (const std::string_view piece : {lines.substr(0, first), lines.substr(first, whole - first)}) {
                    if (!piece.empty()) {
                        part.add_lines(piece);
                        after_lines();
                    }
                }
                part.take_last_line(lines.substr(whole));
                return Result<void>();
            });
        return read ? Result<std::string_view>() : std::unexpected(std::move(read.error()));
    });
}

Result<TelemetryTable> read_table(const std::filesystem::path& path, const TablePlan& plan) {
    auto file = InputFile::open(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    // Every reading takes the bytes the file held when it was opened, so a file that grows meanwhile cannot outrun the
    // room its size gave the columns.
    const std::uint64_t size = file->size();
    std::uint64_t later_start = 0;
    if (worth_two_parts(size)) {
        std::array<char, MIDDLE_SEARCH_BYTES> middle;
        auto got = file->read_at(size / 2, middle);
        // A read that fails here fails the reading below too.
        later_start = got ? later_part_start(size, std::string_view(middle.data(), *got)) : 0;
    }
    // Two parts read at once share the room of one buffer, so that the second thread adds nothing to the peak.
    const std::size_t buffer_bytes = later_start == 0 ? READ_BUFFER_BYTES : READ_BUFFER_BYTES / 2;
    ReadBuffer buffer(buffer_bytes);
    auto table = build_table(plan, size, [&](TableBuilder& builder) -> Result<std::string_view> {
        auto read = read_in_parts(builder, size, later_start,
                                  [&](TableBuilder& part, std::uint64_t from, std::uint64_t to, auto&& after_lines) {
                                      // The later part, on a thread of its own, reads into a buffer of its own.
                                      std::optional<ReadBuffer> own;
                                      ReadBuffer& into = &part == &builder ? buffer : own.emplace(buffer_bytes);
                                      auto tail = read_lines(*file, into, from, to, [&](std::string_view lines) {
                                          part.add_lines(lines);
                                          after_lines();
                                      });
                                      if (!tail) {
                                          return Result<void>(std::unexpected(std::move(tail.error())));
                                      }
                                      part.take_last_line(*tail);
                                      return Result<void>();
                                  });
        return read ? Result<std::string_view>() : std::unexpected(std::move(read.error()));
    });
    // A file that changed while it was read (rewritten in place at its own size, say) was read as a mix of its
    // versions: that, not whatever the reading made of the mix, is its failure.
    if (auto same = file->unchanged(); !same || !*same) {
        return same ? fail(messages::changed_while_read) : std::unexpected(std::move(same.error()));
    }
    return table;
}

}  // namespace kestravel
