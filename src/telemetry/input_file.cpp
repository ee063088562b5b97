#include "telemetry/input_file.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <new>

#include "telemetry/bytes.hpp"

namespace kestravel {

// A long line's buffer is its length rounded up to a power of two, which stays within the limit only while the limit
// is one.
static_assert(std::has_single_bit(MAX_LINE_BYTES) && ReadBuffer::FIRST_BYTES <= MAX_LINE_BYTES);

void ReadBuffer::resize(std::size_t size) {
    char* const bytes = static_cast<char*>(std::realloc(bytes_.get(), size));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    static_cast<void>(bytes_.release());
    bytes_.reset(bytes);
    size_ = size;
}

void ReadBuffer::Free::operator()(char* bytes) const noexcept {
    std::free(bytes);
}

Result<std::uint64_t> measure_line(InputFile& file, std::uint64_t start, std::uint64_t known) {
    const std::uint64_t end = file.size();
    std::array<char, 1 << 16> read;
    const std::span<char> scratch(read);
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

}  // namespace kestravel
