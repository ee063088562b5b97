#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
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
// failures apart by them.
namespace messages {
inline constexpr const char* invalid_file = "Invalid file";
inline constexpr const char* not_utf8 = "File is not valid UTF-8";
inline constexpr const char* line_too_long = "A line is longer than 64 MiB";
inline constexpr const char* changed_while_read = "The file changed while it was read";
inline constexpr const char* too_many_cells = "A row has more cells than the header has names";
inline constexpr const char* short_row = "A row ends before a column that is read, and rows follow it";
inline constexpr const char* no_steps_column = "Could not find totalSteps column";
inline constexpr const char* parse_steps = "Parse total steps";
inline constexpr const char* empty_column = "A column that names the run has no cells";
inline constexpr const char* zero_first_step = "The first totalSteps value is 0";
inline constexpr const char* bad_timestamp = "Invalid utcSystemTime";
inline constexpr const char* short_column = "A column ends before the run";
inline constexpr const char* parse_int16 = "parse 16-bit integer";
inline constexpr const char* parse_int32 = "parse 32-bit integer";
inline constexpr const char* parse_float = "parse float";
inline constexpr const char* no_channels = "No telemetry channels in the file";
inline constexpr const char* log_too_large = "Log would be 4 GiB or larger";
inline constexpr const char* output_is_input = "The output would replace its own input";
inline constexpr const char* unnamed_output = "The input has no file name to name the output after";
inline constexpr const char* not_a_file = "Not a file: a device, a pipe, a socket or a process's descriptor";
inline constexpr const char* out_of_memory = "Out of memory";
inline constexpr const char* internal = "Internal error";

// Every message above, so that what gives each its words (the checker) can be held to all of them by a test; a new
// message goes here too.
inline constexpr std::array ALL = {invalid_file,  not_utf8,        line_too_long,   changed_while_read, too_many_cells,
                                   short_row,     no_steps_column, parse_steps,     empty_column,       zero_first_step,
                                   bad_timestamp, short_column,    parse_int16,     parse_int32,        parse_float,
                                   no_channels,   log_too_large,   output_is_input, unnamed_output,     not_a_file,
                                   out_of_memory, internal};
}  // namespace messages

}  // namespace kestravel

template <>
struct std::is_error_code_enum<kestravel::ConversionErrc> : std::true_type {};
