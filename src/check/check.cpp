#include "check/check.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include "main/console.hpp"
#include "telemetry/convert.hpp"
#include "telemetry/input_file.hpp"
#include "telemetry/utf8.hpp"

namespace kestravel::check {
namespace {

// How many of the missing catalogue columns an OK block names.
constexpr std::size_t MISSING_NAMES_SHOWN = 5;

// How many characters of a column's name are shown: a header name may be of any length.
constexpr std::size_t NAME_CHARACTERS_SHOWN = 80;

// Returns the length of the UTF-8 character at the start of `text`, or 0 when none starts there; the reader's own
// check decides.
std::size_t character_length(std::string_view text) {
    const std::size_t length = bytes::sequence_length(static_cast<unsigned char>(text[0]));
    return length <= text.size() && bytes::utf8_prefix(text.substr(0, length)) == length ? length : 0;
}

// Returns the code point of the valid UTF-8 character `text` of two to four bytes.
char32_t code_point(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    char32_t point = byte(0) & (0x7FU >> text.size());
    for (std::size_t i = 1; i < text.size(); ++i) {
        point = (point << 6) | (byte(i) & 0x3FU);
    }
    return point;
}

// The characters shown as escapes, as ranges of code points in order: what a terminal or a text view acts on rather
// than shows (the C1 controls, the marks, embeddings, overrides and isolates that reorder the text around them, the
// line and paragraph separators), and what it shows as nothing or as a mere space, so that two names that differ only
// in it would look the same: the format characters, the Hangul fillers, the variation selectors, the other characters
// that Unicode tells a display to ignore when it cannot show them, and every space but U+0020.
constexpr std::pair<char32_t, char32_t> ESCAPED_RANGES[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},
    {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

static_assert(std::ranges::adjacent_find(ESCAPED_RANGES,
                                         [](auto range, auto next) {
                                             return range.first > range.second || range.second >= next.first;
                                         }) == std::end(ESCAPED_RANGES),
              "the ranges are in order and apart, as the search below needs");

// Returns whether `point` is shown as an escape: one of ESCAPED_RANGES.
bool shown_escaped(char32_t point) {
    const auto it = std::ranges::upper_bound(ESCAPED_RANGES, point, {}, &std::pair<char32_t, char32_t>::first);
    return it != std::begin(ESCAPED_RANGES) && point <= std::prev(it)->second;
}

// Returns `byte` as a \xNN escape.
std::string escaped(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(byte));
    return text;
}

// Returns `point` as a \uNNNN escape, or \UNNNNNNNN above U+FFFF, so that no hex digit after it can be read as its own.
std::string escaped(char32_t point) {
    char text[16];
    if (point > 0xFFFF) {
        std::snprintf(text, sizeof text, "\\U%08X", static_cast<unsigned>(point));
    } else {
        std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(point));
    }
    return text;
}

// Appends to `shown` at most `limit` characters of `bytes`, each control byte, byte that is not UTF-8 and character of
// ESCAPED_RANGES escaped, and with `quoted` the quote and the backslash too; returns how many bytes it took.
std::size_t append_shown(std::string& shown, std::string_view bytes, std::size_t limit, bool quoted) {
    std::size_t i = 0;
    for (std::size_t characters = 0; i < bytes.size() && characters < limit; ++characters) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = byte < 0x80 ? 1 : character_length(bytes.substr(i));
        if (quoted && (byte == '"' || byte == '\\')) {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte == '\t' || byte == '\r') {
            shown += byte == '\t' ? "\\t" : "\\r";
        } else if (byte < 0x20 || byte == 0x7F || length == 0) {
            shown += escaped(byte);
        } else if (length > 1 && shown_escaped(code_point(bytes.substr(i, length)))) {
            shown += escaped(code_point(bytes.substr(i, length)));
        } else {
            shown += bytes.substr(i, length);
        }
        i += std::max<std::size_t>(length, 1);
    }
    return i;
}

// Returns `text` shown safely without quotes, for names and paths: cut after `limit` characters with "..." and its
// size in bytes.
std::string shown_name(std::string_view text, std::size_t limit = 40) {
    std::string shown;
    if (append_shown(shown, text, limit, false) < text.size()) {
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return shown;
}

// Returns `count` with its noun, singular for one.
std::string counted(std::uint64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Returns the file name of `path` shown safely.
std::string file_name(const std::filesystem::path& path) {
    return shown_name(path_text(path.filename()), std::numeric_limits<std::size_t>::max());
}

// Returns the line telling one run: its number, rows, length, car, stage, date and time, and its log's name.
std::string run_line(const CheckedLog& log) {
    const RunInfo& run = log.run;
    const std::uint64_t rows = run.end_row - run.first_row;
    const auto length = run_length(rows, run.sample_rate);
    std::string line = "  Run " + std::to_string(run.number) + ": " + counted(rows, "row") + ", ";
    line += length ? *length + " at " + std::to_string(run.sample_rate) + " samples a second"
                   : std::string("no length (the first totalSteps value is above 720, so the log's rate is 0)");
    line += "\n    car " + shown_name(run.car) + ", stage " + shown_name(run.stage) + ", " + shown_name(run.date) +
            " " + shown_name(run.time) + "\n";
    line += "    log " + file_name(log.path) + " (" + counted(log.bytes, "byte") + ", " +
            counted(log.channels, "channel") + ")\n";
    return line;
}

// The UTF-8 byte-order mark, which an editor may write before the header and the reader keeps in the first name.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Returns what the byte-order mark before the first name `name` does to it, after "the file begins with".
std::string marked_name(std::string_view name) {
    return "a byte-order mark (U+FEFF), which makes the first column's name " +
           shown_name(name, NAME_CHARACTERS_SHOWN) + ", not " +
           shown_name(name.substr(BYTE_ORDER_MARK.size()), NAME_CHARACTERS_SHOWN) + ".";
}

// How to mend a file that begins with a byte-order mark.
constexpr const char* SAVE_WITHOUT_MARK =
    " Save the file as UTF-8 without a byte-order mark, or convert it as the plugin wrote it.";

// The most of a file's start that the checker reads for its advice: a header is a few kilobytes.
constexpr std::size_t HEADER_LOOK_BYTES = std::size_t{64} << 10;

// Fills in `check` what the file's first line shows beside the converter's verdict: its first name when the file
// begins with a byte-order mark, and whether the file ends inside a character of that line. Reads the file's start
// through the reader's own file; leaves both unset when it cannot.
void look_at_header(const std::filesystem::path& input, FileCheck& check) {
    auto file = InputFile::open(input);
    if (!file) {
        return;
    }
    std::string start(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), HEADER_LOOK_BYTES)), '\0');
    std::size_t held = 0;
    while (held < start.size()) {
        auto got = file->read_at(held, std::span(start).subspan(held));
        if (!got || *got == 0) {
            break;
        }
        held += *got;
    }
    start.resize(held);
    const std::size_t line_feed = start.find('\n');
    std::string_view line = std::string_view(start).substr(0, line_feed);
    check.header_cut_inside_character =
        line_feed == std::string::npos && held == file->size() && bytes::ends_inside_character(line);
    if (line_feed != std::string::npos && line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with(BYTE_ORDER_MARK)) {
        check.marked_first_name = line.substr(0, line.find('\t'));
    }
}

// Advice shared by several messages.
constexpr const char* NOT_TELEMETRY =
    "This is not a telemetry file from the NGP plugin: convert the .tsv file the "
    "plugin wrote.";
constexpr const char* EDITED_CELL =
    "The plugin writes no such cell: convert the file as the plugin wrote it, or mend "
    "the cell in a text editor (not a spreadsheet).";

// What the checker says of a failure with one of the converter's messages: the reason, in which "{column}",
// "{line}", "{cells}" and "{names}" stand for the column's name, the line's number, its cells and the header's names,
// and one line of advice where a driver can mend the cause, or nullptr.
struct Words {
    messages::Id id;
    const char* reason;
    const char* advice;
};

// The words for each message, in the order of messages::Id.
constexpr std::array<Words, messages::COUNT> WORDS{{
    {messages::Id::invalid_file, "The file is empty: it has not even a header line.", NOT_TELEMETRY},
    {messages::Id::not_utf8, "The file is not UTF-8 text: a byte cannot be read as a character.",
     "The file was saved in another encoding than UTF-8, by an editor or a spreadsheet. Convert the file as the plugin "
     "wrote it, or save it again as UTF-8."},
    {messages::Id::line_too_long, "A line is longer than 64 MiB: no telemetry line is nearly so long.", NOT_TELEMETRY},
    {messages::Id::changed_while_read, "The file changed while it was read: the simulator may still be writing it.",
     "Wait until the stage is over and the simulator has closed the file, then check or convert it again."},
    {messages::Id::too_many_cells, "A line has more cells than the header has names.", EDITED_CELL},
    {messages::Id::short_row,
     "Line {line} has {cells} where the header has {names}: it ends before the column {column}, and lines follow it, "
     "whose cells would stand in the wrong rows.",
     "A recording cut short mid-line, with another written after it, leaves such a line: delete that line in a text "
     "editor (not a spreadsheet) and convert again."},
    {messages::Id::no_steps_column,
     "The header has no column named totalSteps, which every telemetry file of the plugin "
     "has.",
     NOT_TELEMETRY},
    {messages::Id::parse_steps, "A totalSteps cell is not a whole number of steps (digits only).", EDITED_CELL},
    {messages::Id::empty_column, "The column {column} has no cell: no line below the header reaches it.",
     "The lines below the header are missing or end before this column: convert a file the plugin wrote, once a stage "
     "has been recorded into it."},
    {messages::Id::zero_first_step, "The first totalSteps value is 0, which gives the logs no sample rate.", nullptr},
    {messages::Id::bad_timestamp,
     "The utcSystemTime cell of a run's first line is not a date and a time like \"2024-05-01 10:08:28\".",
     EDITED_CELL},
    {messages::Id::short_column,
     "The column {column} ends before the run does: line {line}, the last, has {cells} where the header has {names}.",
     "The recording was cut short in its last line: delete that line in a text editor (not a spreadsheet) and convert "
     "again."},
    {messages::Id::parse_int16, "A cell of the column {column} is not a whole number from -32768 to 32767.",
     EDITED_CELL},
    {messages::Id::parse_int32, "A cell of the column {column} is not a whole number from -2147483648 to 2147483647.",
     EDITED_CELL},
    {messages::Id::parse_float, "A cell of the column {column} is not a number.", EDITED_CELL},
    {messages::Id::no_channels, "The file has none of the columns that become channels, so its log would be empty.",
     NOT_TELEMETRY},
    {messages::Id::log_too_large, "A run's log would be 4 GiB or larger.", nullptr},
    {messages::Id::output_is_input, "A log would take the name of the file itself and replace it.",
     "Rename the file so that its name does not end in .ld, such as stage.tsv."},
    {messages::Id::unnamed_output, "The path names no file to name the logs after.", nullptr},
    {messages::Id::not_a_file,
     "The path names no file on a disk but a device, a pipe, a socket or a program's open descriptor (such as "
     "/dev/stdin), which may never end and has no folder for the logs.",
     "Give the path of the telemetry file itself, the .tsv file the plugin wrote."},
    {messages::Id::out_of_memory, "The computer ran out of memory.",
     "Close other programs, or convert this file alone, and try again."},
    {messages::Id::internal, "The converter met a fault of its own.", nullptr},
}};
static_assert(messages::in_id_order(WORDS), "WORDS must hold the words of every message, in the order of messages::Id");

// Returns the words for `message`, or nullptr when it is none of the converter's messages.
const Words* words_for(std::string_view message) {
    const messages::Entry* entry = messages::find(message);
    return entry == nullptr ? nullptr : &WORDS[static_cast<std::size_t>(entry->id)];
}

// Returns `text` with each of its marks replaced by what `at` says.
std::string filled(std::string_view text, const FailurePlace& at) {
    const std::pair<std::string_view, std::string> marks[] = {
        {"{column}", shown_name(at.column, NAME_CHARACTERS_SHOWN)},
        {"{line}", std::to_string(at.line)},
        {"{cells}", counted(at.line_cells, "cell")},
        {"{names}", counted(at.header_names, "name")},
    };
    std::string result(text);
    for (const auto& [mark, value] : marks) {
        for (std::size_t at_mark = result.find(mark); at_mark != std::string::npos;
             at_mark = result.find(mark, at_mark + value.size())) {
            result.replace(at_mark, mark.size(), value);
        }
    }
    return result;
}

// Returns whether `failure` is the operating system's, rather than one of the converter's own messages.
bool is_system_failure(const ConversionError& failure) {
    return failure.error_kind.category() != conversion_category() &&
           failure.error_kind != std::make_error_code(std::errc::illegal_byte_sequence);
}

// Returns the reason of `failure` in plain words, naming its column where it has one, or the log that could not be
// written.
std::string reason(const ConversionError& failure, const std::optional<std::filesystem::path>& unwritable) {
    if (unwritable) {
        return "The log " + file_name(*unwritable) + " cannot be written beside the file: " + failure.message + ".";
    }
    if (is_system_failure(failure)) {
        return "The file cannot be read: " + failure.message + ".";
    }
    if (const Words* words = words_for(failure.message)) {
        return filled(words->reason, failure.place);
    }
    return "The conversion failed: " + failure.message + ".";
}

// Returns the place of `failure`: its line, column and cell, or that its cause sits in no cell.
std::string place(const ConversionError& failure) {
    const FailurePlace& at = failure.place;
    std::vector<std::string> parts;
    if (at.line == 1) {
        parts.push_back("line 1 (the header)");
    } else if (at.line != 0) {
        parts.push_back("line " + std::to_string(at.line));
    }
    if (!at.column.empty()) {
        parts.push_back("column " + shown_name(at.column, NAME_CHARACTERS_SHOWN));
    } else if (at.position != 0) {
        parts.push_back("cell " + std::to_string(at.position) + ", which no name of the header stands over");
    }
    if (at.in_cell) {
        parts.push_back("cell " + shown_text(at.cell, at.cell_bytes));
    }
    if (parts.empty()) {
        return "in no cell: it concerns the file as a whole";
    }
    std::string text = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        text += ", " + parts[i];
    }
    return text;
}

// Returns one line of advice for the failure of `check` where a driver can mend its cause, or nothing.
std::optional<std::string> advice(const FileCheck& check) {
    const ConversionError& failure = *check.failure;
    const bool writing = check.unwritable.has_value();
    const std::string& cell = failure.place.cell;
    if (failure.message == messages::no_steps_column && !check.marked_first_name.empty() &&
        std::string_view(check.marked_first_name).substr(BYTE_ORDER_MARK.size()) == columns::steps) {
        return "The file begins with " + marked_name(check.marked_first_name) + SAVE_WITHOUT_MARK;
    }
    if (failure.message == messages::not_utf8 && check.header_cut_inside_character) {
        return "The recording stopped while the header line was being written, partway through a character, before "
               "the first sample: the file holds no telemetry. Convert a file the plugin wrote once a stage has been "
               "recorded into it.";
    }
    const messages::Entry* entry = messages::find(failure.message);
    const bool numeric_cell = entry != nullptr && entry->cause == messages::Cause::unparsed_number;
    if (numeric_cell && cell.find(',') != std::string::npos &&
        std::ranges::any_of(cell, [](char c) { return c >= '0' && c <= '9'; })) {
        return "The cell has a decimal comma: a spreadsheet set to a language that writes 1,5 saved the file. Convert "
               "the file as the plugin wrote it, or save it with decimal points.";
    }
    if (is_access_denied(failure.error_kind) && writing) {
        return "Access was denied: the folder is protected or read-only, the older log is read-only, or another "
               "program (MoTeC i2) has it open. Close the log there, or convert in another folder, such as "
               "C:\\Telemetry.";
    }
    if (is_access_denied(failure.error_kind)) {
        return "Access was denied: another program holds the file, or its permissions keep you from reading it. "
               "Close that program, or copy the file to another folder, such as C:\\Telemetry, and try again.";
    }
    if (failure.error_kind == std::errc::no_such_file_or_directory) {
        return "There is no file at that path: check its name and folder.";
    }
    if (const Words* words = words_for(failure.message); words != nullptr && words->advice != nullptr) {
        return words->advice;
    }
    return std::nullopt;
}

// Returns the block of a file that would convert: its runs and logs, the line left out as cut short, and the
// catalogue's channels found and missing.
std::string converted_block(const FileCheck& check) {
    std::string block = ": OK\n";
    block += "  " + counted(check.logs.size(), "run") +
             (check.logs.size() == 1 ? ", its log beside the file:\n" : ", each a log beside the file:\n");
    for (const CheckedLog& log : check.logs) {
        block += run_line(log);
    }
    if (check.cut_line != 0) {
        block += "  Line " + std::to_string(check.cut_line) +
                 ", the last, was cut short as it was written (the recording stopped inside it), so it is left out.\n";
    }
    block +=
        "  Not checked: room on the disk for the logs, and any limit on a file's size, which only writing them "
        "tells.\n";
    const std::size_t found = check.logs.empty() ? 0 : check.logs.front().channels;
    const std::size_t catalogue = found + check.missing_columns.size();
    block += "  Channels: " + std::to_string(found) + " of the catalogue's " + std::to_string(catalogue) + " found";
    if (!check.missing_columns.empty()) {
        block += "; " + std::to_string(check.missing_columns.size()) + " missing: ";
        const std::size_t shown = std::min(check.missing_columns.size(), MISSING_NAMES_SHOWN);
        for (std::size_t i = 0; i < shown; ++i) {
            block += (i == 0 ? "" : ", ") + check.missing_columns[i];
        }
        if (shown < check.missing_columns.size()) {
            block += " and " + std::to_string(check.missing_columns.size() - shown) + " more";
        }
    }
    block += "\n";
    if (!check.marked_first_name.empty()) {
        const std::string_view unmarked = std::string_view(check.marked_first_name).substr(BYTE_ORDER_MARK.size());
        if (std::ranges::find(check.missing_columns, unmarked) != check.missing_columns.end()) {
            block += "  The channel " + shown_name(unmarked, NAME_CHARACTERS_SHOWN) +
                     " is missing: the file begins with " + marked_name(check.marked_first_name) + SAVE_WITHOUT_MARK +
                     "\n";
        }
    }
    return block;
}

// Returns the block of a file that would fail: the reason, the place, the logs written before it and the advice.
std::string failed_block(const FileCheck& check) {
    const ConversionError& failure = *check.failure;
    std::string block = ": FAILED\n";
    block += "  Reason: " + reason(failure, check.unwritable) + "\n";
    block += "  Where: " + place(failure) + "\n";
    if (check.logs.empty()) {
        block += "  Written before it: nothing; no log would be written.\n";
    } else {
        block += "  Written before it, and kept: " + counted(check.logs.size(), "run") + "\n";
        for (const CheckedLog& log : check.logs) {
            block += run_line(log);
        }
    }
    if (const auto line = advice(check)) {
        block += "  Advice: " + *line + "\n";
    }
    return block;
}

}  // namespace

FileCheck check_file(const std::filesystem::path& input) {
    FileCheck check;
    bool missing_taken = false;
    const auto record = [&](const EncodedLog& log) -> Result<void> {
        // The converter would write the log here; what keeps it from that fails the conversion as the write would.
        auto writable = could_write(log.path);
        if (!writable) {
            check.unwritable = log.path;
            return writable;
        }
        const std::uint64_t bytes = std::accumulate(log.pieces.begin(), log.pieces.end(), std::uint64_t{0},
                                                    [](std::uint64_t sum, auto piece) { return sum + piece.size(); });
        check.logs.push_back({log.run, log.path, bytes, log.channel_count});
        if (!missing_taken) {
            check.missing_columns.assign(log.missing_columns.begin(), log.missing_columns.end());
            check.cut_line = log.cut_line;
            missing_taken = true;
        }
        return {};
    };
    if (auto converted = convert_file_to(input, record); !converted) {
        check.failure = std::move(converted.error());
    }
    look_at_header(input, check);
    return check;
}

std::string shown_text(std::string_view bytes, std::uint64_t whole_bytes, std::size_t limit) {
    std::string shown = "\"";
    const std::size_t taken = append_shown(shown, bytes, limit, true);
    shown += '"';
    const std::uint64_t whole = std::max<std::uint64_t>(whole_bytes, bytes.size());
    if (taken < whole) {
        shown += "... (" + counted(whole, "byte") + ")";
    } else if (whole == 0) {
        shown += " (empty)";
    }
    return shown;
}

std::optional<std::string> run_length(std::uint64_t rows, std::uint16_t sample_rate) {
    if (sample_rate == 0) {
        return std::nullopt;
    }
    // In tenths of a second, rounded to the nearest.
    const std::uint64_t tenths = (rows * 10 + sample_rate / 2) / sample_rate;
    const std::uint64_t seconds = tenths / 10;
    char text[64];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(tenths % 10));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu.%llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60), static_cast<unsigned long long>(tenths % 10));
    }
    return text;
}

std::string describe(std::string_view path_text, const FileCheck& check) {
    return shown_name(path_text, std::numeric_limits<std::size_t>::max()) +
           (check.failure ? failed_block(check) : converted_block(check));
}

bool has_words(std::string_view message) {
    const Words* words = words_for(message);
    return words != nullptr && words->reason != nullptr;
}

}  // namespace kestravel::check
