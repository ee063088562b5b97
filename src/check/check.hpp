#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "telemetry/error.hpp"
#include "telemetry/runs.hpp"

// The checker: what converting a file would do, learnt on the converter's own road, and told in words.
namespace kestravel::check {

// One log the conversion would write: its run, the path it would get, its size and its channels.
struct CheckedLog {
    RunInfo run;
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::size_t channels = 0;
};

// What converting one file would do: the logs it would write, in run order, the catalogue's columns the file lacks,
// its last line when that is left out as cut short (or 0), and the failure that would end it after those logs, if
// any, with the log that could not be written when that is the failure. Beside them, what its first line shows: the
// first name when the file begins with a byte-order mark, which stays part of that name (else empty), and whether the
// file ends inside a character of that line, the recording stopped before its first sample.
struct FileCheck {
    std::vector<CheckedLog> logs;
    std::vector<std::string> missing_columns;
    std::uint64_t cut_line = 0;
    std::optional<ConversionError> failure;
    std::optional<std::filesystem::path> unwritable;
    std::string marked_first_name;
    bool header_cut_inside_character = false;
};

// Returns what converting `input` would do, through the converter's own conversion with the logs recorded instead
// of written, and what the file's first line shows; writes nothing and never fails.
FileCheck check_file(const std::filesystem::path& input);

// Returns `bytes` shown safely in double quotes: control bytes, quotes, backslashes, bytes that are not UTF-8, the
// characters that act on a display (C1 controls, bidirectional controls) and those it shows as nothing or as a space
// (format characters, Hangul fillers, variation selectors, tags, spaces but U+0020) escaped, cut after `limit`
// characters with "..." and the cell's size in bytes `whole_bytes` (at least the size of `bytes`) when it is longer;
// never fails.
std::string shown_text(std::string_view bytes, std::uint64_t whole_bytes, std::size_t limit = 40);

// Returns the length of `rows` samples at `sample_rate` per second as minutes, seconds and tenths ("m:ss.s", with
// hours in front from an hour on), or nothing at rate 0.
std::optional<std::string> run_length(std::uint64_t rows, std::uint16_t sample_rate);

// Returns nothing when a log could be written as `path`, as far as the system tells without writing: its folder takes
// new files, its name fits the folder's longest, and an older entry of that name (a link itself, not what it leads to)
// may be replaced: no folder, no immutable or append-only file, none of another user's in a sticky folder (POSIX), no
// read-only file and none that another program holds (Windows); fails with the refusal the writer would meet. Room on
// the disk and a file size limit are not asked. One source file per system.
Result<void> could_write(const std::filesystem::path& path);

// Returns whether `code` says the system denied access to a file (its permissions, or another program holding it);
// one source file per system.
bool is_access_denied(std::error_code code) noexcept;

// Returns the block the checker prints for `input`, whose path reads `path_text`: "OK" with its runs, logs and
// channels, or "FAILED" with the reason, the place, the runs written before it and advice; ends with a line feed.
std::string describe(std::string_view path_text, const FileCheck& check);

// Returns whether the checker has its own words for the converter's `message`; without them it shows the message.
bool has_words(std::string_view message);

}  // namespace kestravel::check
