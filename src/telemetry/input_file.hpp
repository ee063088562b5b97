#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "telemetry/error.hpp"

namespace kestravel {

// The longest line the reader takes, its line feed included. A row of telemetry is about 2 KB and a cell of a few
// megabytes (a long note) still fits many times over; past it the file fails at once, so that a file without line ends
// never has to be held whole. messages::line_too_long names it.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

// A file opened for reading, shared so that other programs may still read, write and delete it while it
// is read. It is read, not mapped: reads into one reused buffer took a third to a quarter of the CPU time of scanning a
// mapping (a page fault per ~117 KB, TLB misses on small page-cache pages), and a mapped file that another program
// shortens kills the reader with SIGBUS, where a read just ends early.
class InputFile {
public:
    // Returns the opened file; fails with the system's error, and at once, without waiting for a writer, for anything
    // but a regular file (a folder, a device, a pipe, a socket).
    static Result<InputFile> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Returns the file's size when it was opened: the reader reads no more than that, however the file grows.
    std::uint64_t size() const noexcept { return size_; }

    // Returns how many bytes from byte `offset` on were read into `buffer`, 0 at the end of the file; fails with the
    // system's error. Each read names its offset, so that measuring a long line ahead needs no seek back.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);

    // Returns whether the file's size and change time are still those it had when it was opened; fails with the
    // system's error. A file rewritten in place at its own size reads as a mix of its versions, which only its change
    // time tells.
    Result<bool> unchanged() const;

private:
    InputFile(std::intptr_t handle, std::uint64_t size, std::uint64_t changed) noexcept
        : handle_(handle), size_(size), changed_(changed) {}

    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
    // The change time at the open, in the system's own units, only ever compared.
    std::uint64_t changed_ = 0;
};

// The line reader's buffer, never cleared (a small file touches only the pages it is read into), and resized with
// realloc, which moves a large block by remapping its pages. Freeing a block of megabytes instead would make the C
// library serve later blocks up to that size from its heap, which keeps the room that a growing text column leaves
// behind: 5 MB more at the peak for a file with a 3 MB line.
class ReadBuffer {
public:
    // The buffer's size at first; a line longer than it doubles it, up to MAX_LINE_BYTES.
    static constexpr std::size_t FIRST_BYTES = std::size_t{1} << 20;

    // Makes a buffer of FIRST_BYTES; throws std::bad_alloc when memory is short.
    ReadBuffer() { resize(FIRST_BYTES); }

    char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }

    // Keeps the first min(size(), `size`) bytes; throws std::bad_alloc when memory is short.
    void resize(std::size_t size);

private:
    struct Free {
        void operator()(char* bytes) const noexcept;
    };
    std::unique_ptr<char, Free> bytes_;
    std::size_t size_ = 0;
};

// Returns the length of the line that starts at byte `start` of `file`, of which the first `known` bytes have no line
// feed, its line feed included (or up to the size the file had when opened, for a last line without one); reads on
// without holding the line. Fails with the system's error, when the file ends before that size, and as soon as the
// line passes MAX_LINE_BYTES, so that a file without line ends is refused without being held.
Result<std::uint64_t> measure_line(InputFile& file, std::uint64_t start, std::uint64_t known);

// Reads the bytes the file held when it was opened, no more, into `buffer`, handing `take` each piece of whole lines;
// returns the last line when it has no line feed, which stays in `buffer`. A line longer than the buffer is measured
// before the buffer grows to hold it. Fails with the system's error, when the file ends before those bytes, and as
// soon as a line is longer than MAX_LINE_BYTES.
template <typename Take>
Result<std::string_view> read_lines(InputFile& file, ReadBuffer& buffer, Take&& take) {
    const std::uint64_t to = file.size();
    std::size_t held = 0;
    for (std::uint64_t at = 0; at != to;) {
        if (held == buffer.size()) {
            auto length = measure_line(file, at - held, held);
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
        if (buffer.size() > ReadBuffer::FIRST_BYTES && held < ReadBuffer::FIRST_BYTES) {
            buffer.resize(ReadBuffer::FIRST_BYTES);  // a long line has passed: its room goes back
        }
    }
    return std::string_view(buffer.data(), held);
}

}  // namespace kestravel
