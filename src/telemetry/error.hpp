#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace kestravel {

// Where in a telemetry file a failure stands: all empty when its cause sits in no cell or line (an empty file, an
// unreadable one, a log without channels).
struct FailurePlace {
    // The file's line, the header being line 1; 0 when the failure stands on no line the reader can name.
    std::uint64_t line = 0;
    // The column's name; empty when it stands in no named column.
    std::string column{};
    // Whether the cause is the cell below (which may be empty), rather than its line or column as a whole.
    bool in_cell = false;
    // The cell's first bytes as the file holds them, at most CELL_TEXT_LIMIT of the cell's `cell_bytes`.
    std::string cell{};
    std::uint64_t cell_bytes = 0;
    // The cell's place in its line, counted from 1, told when the line holds more cells than the header has names.
    std::uint64_t position = 0;
    // The cells of the line and the header's names, told when the line holds fewer cells than that and so parts the
    // columns to its right.
    std::uint64_t line_cells = 0;
    std::uint64_t header_names = 0;

    static constexpr std::size_t CELL_TEXT_LIMIT = 64;

    friend bool operator==(const FailurePlace&, const FailurePlace&) = default;
};

// The failure of a conversion or of any step in it. `error_kind` is the operating system's error for a failed open,
// read or write, the generic `illegal_byte_sequence` for text that is not UTF-8, and `ConversionErrc::other` for the
// converter's own messages. `place` says where the cause stands; it is told only to a driver asking why, never shown by
// the converter.
struct ConversionError {
    std::error_code error_kind;
    std::string message;
    FailurePlace place;

    friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

template <typename T>
using Result = std::expected<T, ConversionError>;

enum class ConversionErrc { other = 1 };

// Returns the category of the converter's own failures; never fails.
const std::error_category& conversion_category() noexcept;

inline std::error_code make_error_code(ConversionErrc e) noexcept {
    return {static_cast<int>(e), conversion_category()};
}

// Reports a broken internal invariant on the standard error stream and ends the process with status 101; never returns.
// Bad input never leads here.
[[noreturn]] void fatal_stop(const char* message) noexcept;

// Writes `message` and a line end to the standard error stream at once; never fails. The one print of the core, for
// fatal_stop and the program's own last words.
void print_error_line(const char* message) noexcept;

// Returns the calling thread's last operating system error (errno, or GetLastError on Windows); never fails.
std::error_code last_error() noexcept;

// Returns a failure of kind other carrying one of the converter's own messages.
inline std::unexpected<ConversionError> fail(std::string message) {
    return std::unexpected(ConversionError{make_error_code(ConversionErrc::other), std::move(message), {}});
}

// Returns a failure of kind other carrying one of the converter's own messages and where its cause stands.
inline std::unexpected<ConversionError> fail_at(std::string message, FailurePlace place) {
    return std::unexpected(
        ConversionError{make_error_code(ConversionErrc::other), std::move(message), std::move(place)});
}

// Returns a failure for the operating system error `code`, with its text as the message.
inline std::unexpected<ConversionError> fail_os(std::error_code code) {
    return std::unexpected(ConversionError{code, code.message(), {}});
}

// The converter's own messages. They travel inside failures and are never shown to the user, but tests and tools tell
// failures apart by them. A new message starts as an enumerator of `Id`; the compiler then points at its entry in
// ENTRIES, and at its words in the checker.
namespace messages {

// Which of the converter's own messages a failure carries: the index of its entry in ENTRIES.
enum class Id : std::uint8_t {
    invalid_file,
    not_utf8,
    line_too_long,
    changed_while_read,
    too_many_cells,
    short_row,
    no_steps_column,
    parse_steps,
    empty_column,
    zero_first_step,
    bad_timestamp,
    short_column,
    parse_int16,
    parse_int32,
    parse_float,
    no_channels,
    log_too_large,
    output_is_input,
    unnamed_output,
    not_a_file,
    out_of_memory,
    internal,
    count
};

// How many messages there are.
inline constexpr std::size_t COUNT = static_cast<std::size_t>(Id::count);

// What a message says of its cause beyond its text, for what explains failures to drivers.
enum class Cause : std::uint8_t {
    // Anything but the one below.
    other,
    // A cell of a column of numbers (a channel's, or totalSteps) that does not parse as its number.
    unparsed_number,
};

// One of the converter's own messages: which it is, its text and its cause.
struct Entry {
    Id id;
    const char* text;
    Cause cause = Cause::other;
};

// Every message, in the order of `Id`.
inline constexpr std::array<Entry, COUNT> ENTRIES{{
    {Id::invalid_file, "Invalid file"},
    {Id::not_utf8, "File is not valid UTF-8"},
    {Id::line_too_long, "A line is longer than 64 MiB"},
    {Id::changed_while_read, "The file changed while it was read"},
    {Id::too_many_cells, "A row has more cells than the header has names"},
    {Id::short_row, "A row ends before a column that is read, and rows follow it"},
    {Id::no_steps_column, "Could not find totalSteps column"},
    {Id::parse_steps, "Parse total steps", Cause::unparsed_number},
    {Id::empty_column, "A column that names the run has no cells"},
    {Id::zero_first_step, "The first totalSteps value is 0"},
    {Id::bad_timestamp, "Invalid utcSystemTime"},
    {Id::short_column, "A column ends before the run"},
    {Id::parse_int16, "parse 16-bit integer", Cause::unparsed_number},
    {Id::parse_int32, "parse 32-bit integer", Cause::unparsed_number},
    {Id::parse_float, "parse float", Cause::unparsed_number},
    {Id::no_channels, "No telemetry channels in the file"},
    {Id::log_too_large, "Log would be 4 GiB or larger"},
    {Id::output_is_input, "The output would replace its own input"},
    {Id::unnamed_output, "The input has no file name to name the output after"},
    {Id::not_a_file, "Not a file: a device, a pipe, a socket or a process's descriptor"},
    {Id::out_of_memory, "Out of memory"},
    {Id::internal, "Internal error"},
}};

// Returns whether the entry of every message stands at its enumerator's index in `table`, a table of COUNT entries
// with an `id` each, so that a static_assert fails on an entry left out or out of place (one left out at the end
// holds the first id).
template <class Table>
consteval bool in_id_order(const Table& table) {
    if (std::size(table) != COUNT) {
        return false;
    }
    for (std::size_t i = 0; i < COUNT; ++i) {
        if (static_cast<std::size_t>(table[i].id) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_id_order(ENTRIES), "ENTRIES must hold one entry per Id, in the order of Id");

// Returns whether no two entries share a text, since failures are told apart by their text alone.
consteval bool texts_distinct() {
    for (std::size_t i = 0; i < COUNT; ++i) {
        for (std::size_t k = i + 1; k < COUNT; ++k) {
            if (std::string_view(ENTRIES[i].text) == ENTRIES[k].text) {
                return false;
            }
        }
    }
    return true;
}
static_assert(texts_distinct(), "two messages share a text");

// Returns the entry of `id`.
constexpr const Entry& entry(Id id) noexcept {
    return ENTRIES[static_cast<std::size_t>(id)];
}

// Returns the entry whose text is `text`, or nullptr when it is none of the converter's messages.
constexpr const Entry* find(std::string_view text) noexcept {
    for (const Entry& candidate : ENTRIES) {
        if (text == candidate.text) {
            return &candidate;
        }
    }
    return nullptr;
}

// The texts by name, as callers raise and compare them.
inline constexpr const char* invalid_file = entry(Id::invalid_file).text;
inline constexpr const char* not_utf8 = entry(Id::not_utf8).text;
inline constexpr const char* line_too_long = entry(Id::line_too_long).text;
inline constexpr const char* changed_while_read = entry(Id::changed_while_read).text;
inline constexpr const char* too_many_cells = entry(Id::too_many_cells).text;
inline constexpr const char* short_row = entry(Id::short_row).text;
inline constexpr const char* no_steps_column = entry(Id::no_steps_column).text;
inline constexpr const char* parse_steps = entry(Id::parse_steps).text;
inline constexpr const char* empty_column = entry(Id::empty_column).text;
inline constexpr const char* zero_first_step = entry(Id::zero_first_step).text;
inline constexpr const char* bad_timestamp = entry(Id::bad_timestamp).text;
inline constexpr const char* short_column = entry(Id::short_column).text;
inline constexpr const char* parse_int16 = entry(Id::parse_int16).text;
inline constexpr const char* parse_int32 = entry(Id::parse_int32).text;
inline constexpr const char* parse_float = entry(Id::parse_float).text;
inline constexpr const char* no_channels = entry(Id::no_channels).text;
inline constexpr const char* log_too_large = entry(Id::log_too_large).text;
inline constexpr const char* output_is_input = entry(Id::output_is_input).text;
inline constexpr const char* unnamed_output = entry(Id::unnamed_output).text;
inline constexpr const char* not_a_file = entry(Id::not_a_file).text;
inline constexpr const char* out_of_memory = entry(Id::out_of_memory).text;
inline constexpr const char* internal = entry(Id::internal).text;

// Every message's text, in the order of `Id`.
inline constexpr std::array<const char*, COUNT> ALL = [] {
    std::array<const char*, COUNT> texts{};
    for (std::size_t i = 0; i < COUNT; ++i) {
        texts[i] = ENTRIES[i].text;
    }
    return texts;
}();

}  // namespace messages

}  // namespace kestravel

template <>
struct std::is_error_code_enum<kestravel::ConversionErrc> : std::true_type {};
