#include "check/check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "motec/catalogue.hpp"
#include "support/files.hpp"
#include "telemetry/cells.hpp"
#include "telemetry/convert.hpp"
#include "telemetry/error.hpp"

namespace kestravel::check {
namespace {

using test::TempDir;

// Returns the line of `block` that starts with `label` (after its indent), without the label; empty when none does.
std::string line_of(const std::string& block, const std::string& label) {
    const std::size_t at = block.find("\n  " + label);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + 3 + label.size();
    return block.substr(start, block.find('\n', start) - start);
}

// One failing file per cause the conversion raises: the message it fails with, and the reason, place and advice the
// checker prints for it.
TEST(Check, ExplainsEveryFailureWithItsPlace) {
    struct Case {
        const char* cause;
        const char* name;
        std::string text;
        const char* message;
        const char* reason;  // a part of the printed reason
        const char* where;   // the whole printed place
        const char* advice;  // a part of the advice, or empty for none
        std::size_t logs_before = 0;
    };
    const std::string header = "totalSteps\tcar\tspeed\tgear\tLF.brakeWear\tutcSystemTime\n";
    const std::string good = "\tSkoda\t1.5\t1\t80\t2024-05-01 10:08:28.530\n";
    const std::vector<Case> cases{
        {"an empty file", "empty.tsv", "", messages::invalid_file, "The file is empty",
         "in no cell: it concerns the file as a whole", "not a telemetry file"},
        {"no totalSteps column", "nosteps.tsv", "speed\tgear\n1.5\t1\n", messages::no_steps_column,
         "no column named totalSteps", "line 1 (the header)", "not a telemetry file"},
        // The byte-order mark stays part of the first name, which then is not totalSteps, though it reads so.
        {"a byte-order mark before totalSteps", "bom.tsv", "\xEF\xBB\xBFtotalSteps\tspeed\r\n6\t1\r\n",
         messages::no_steps_column, "no column named totalSteps", "line 1 (the header)",
         "The file begins with a byte-order mark (U+FEFF), which makes the first column's name \\uFEFFtotalSteps, "
         "not totalSteps. Save the file as UTF-8 without a byte-order mark"},
        {"a byte-order mark before totalSteps alone", "bomalone.tsv", "\xEF\xBB\xBFtotalSteps\r\n6\r\n",
         messages::no_steps_column, "no column named totalSteps", "line 1 (the header)",
         "name \\uFEFFtotalSteps, not totalSteps."},
        {"a byte-order mark in a file without totalSteps", "bomnosteps.tsv", "\xEF\xBB\xBFspeed\tgear\n1.5\t1\n",
         messages::no_steps_column, "no column named totalSteps", "line 1 (the header)", "not a telemetry file"},
        {"a byte that is not UTF-8", "latin1.tsv",
         header + "6" + good +
             "12\tStra\xDF"
             "e\t1.5\t1\t80\tx\n",
         messages::not_utf8, "not UTF-8", "line 3, column car, cell \"Stra\\xDFe\"", "another encoding"},
        {"a byte that is not UTF-8 in the header", "latin1head.tsv", "totalSteps\tvitesse\xE9\n6\t1\n",
         messages::not_utf8, "not UTF-8", "line 1 (the header), cell \"vitesse\\xE9\"", "another encoding"},
        // Only a header that the file's end cuts inside a character is a recording that stopped; a byte that is not
        // UTF-8 anywhere else in it, or one that a line feed follows, is another encoding.
        {"a header cut inside a character", "cuthead.tsv", "totalSteps\tspeed\tcomm\xC3", messages::not_utf8,
         "not UTF-8", "line 1 (the header), cell \"comm\\xC3\"", "stopped while the header line was being written"},
        {"a header cut inside a character of four bytes", "cuthead4.tsv", "totalSteps\tspeed\t\xF0\x9F\x9A",
         messages::not_utf8, "not UTF-8", "line 1 (the header), cell \"\\xF0\\x9F\\x9A\"",
         "stopped while the header line was being written"},
        {"a header whose last name ends in a lead byte", "leadhead.tsv", "totalSteps\tcomm\xC3\n6\t1\n",
         messages::not_utf8, "not UTF-8", "line 1 (the header), cell \"comm\\xC3\"", "another encoding"},
        {"a header alone with a byte that begins nothing", "badhead.tsv", "totalSteps\tspeed\tcomm\xFF",
         messages::not_utf8, "not UTF-8", "line 1 (the header), cell \"comm\\xFF\"", "another encoding"},
        {"a header alone with a byte that is not UTF-8 inside it", "midhead.tsv",
         "totalSteps\tsp\xE9"
         "ed",
         messages::not_utf8, "not UTF-8", "line 1 (the header), cell \"sp\\xE9ed\"", "another encoding"},
        {"more cells than names", "wide.tsv", "totalSteps\tspeed\n6\t1.5\n12\t1.5\textra\t9\n",
         messages::too_many_cells, "more cells than the header has names",
         "line 3, cell 3, which no name of the header stands over, cell \"extra\"", "mend the cell"},
        {"a steps cell with a decimal point", "steps.tsv", "totalSteps\tspeed\n6\t1\n1.5\t2\n", messages::parse_steps,
         "not a whole number of steps", "line 3, column totalSteps, cell \"1.5\"", "mend the cell"},
        {"a steps cell with a decimal comma", "stepscomma.tsv", "totalSteps\n6\n7,5\n", messages::parse_steps,
         "not a whole number of steps", "line 3, column totalSteps, cell \"7,5\"", "decimal comma"},
        {"no data row", "norows.tsv", "totalSteps\tspeed\n", messages::empty_column,
         "The column totalSteps has no cell", "column totalSteps", "once a stage has been recorded"},
        {"a car column no row reaches", "nocar.tsv", "totalSteps\tspeed\tcar\n6\t1.5\n", messages::empty_column,
         "The column car has no cell", "column car", "end before this column"},
        {"a first step of 0", "zero.tsv", "totalSteps\tspeed\n0\t1.5\n", messages::zero_first_step,
         "first totalSteps value is 0", "line 2, column totalSteps", ""},
        {"a timestamp without a time", "stamp.tsv", "totalSteps\tspeed\tutcSystemTime\n6\t1.5\tnoon\n",
         messages::bad_timestamp, "not a date and a time", "line 2, column utcSystemTime, cell \"noon\"",
         "mend the cell"},
        {"a short row before a channel column", "short.tsv", "totalSteps\tspeed\n6\t1.5\n12\n18\t2\n",
         messages::short_row, "Line 3 has 1 cell where the header has 2 names: it ends before the column speed",
         "line 3, column speed", "delete that line"},
        {"a short row before the timestamps", "shortstamp.tsv",
         "totalSteps\tutcSystemTime\tspeed\n6\t2024-05-01 10:00:00\t1\n12\n18\t2024-05-01 10:00:01\t1\n",
         messages::short_row, "Line 3 has 1 cell where the header has 3 names: it ends before the column utcSystemTime",
         "line 3, column utcSystemTime", "delete that line"},
        {"a short row before totalSteps", "shortsteps.tsv", "speed\ttotalSteps\n1.5\t6\n2\n2.5\t12\n",
         messages::short_row, "Line 3 has 1 cell where the header has 2 names: it ends before the column totalSteps",
         "line 3, column totalSteps", "delete that line"},
        {"a short last row before a channel column", "shortlast.tsv", "totalSteps\tspeed\n6\t1.5\n12\n",
         messages::short_column,
         "The column speed ends before the run does: line 3, the last, has 1 cell where the header has 2 names",
         "line 3, column speed", "delete that line"},
        {"a 16-bit integer with a point", "gear.tsv", "totalSteps\tgear\n6\t1\n12\t1.0\n", messages::parse_int16,
         "gear is not a whole number from -32768 to 32767", "line 3, column gear, cell \"1.0\"", "mend the cell"},
        {"a 32-bit integer out of range", "wear.tsv", "totalSteps\tLF.brakeWear\n6\t3000000000\n",
         messages::parse_int32, "LF.brakeWear is not a whole number",
         "line 2, column LF.brakeWear, cell \"3000000000\"", "mend the cell"},
        {"a float with a decimal comma", "comma.tsv", header + "6" + good + "12\tSkoda\t12,5\t1\t80\tx y\n",
         messages::parse_float, "speed is not a number", "line 3, column speed, cell \"12,5\"", "decimal comma"},
        {"an empty float cell", "emptycell.tsv", "totalSteps\tspeed\tgear\n6\t\t1\n", messages::parse_float,
         "speed is not a number", "line 2, column speed, cell \"\" (empty)", "mend the cell"},
        {"a long cell, cut", "long.tsv", "totalSteps\tspeed\n6\t" + std::string(100, 'x') + "\n", messages::parse_float,
         "speed is not a number",
         "line 2, column speed, cell \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"... (100 bytes)", "mend the cell"},
        {"control bytes in a cell", "control.tsv", std::string("totalSteps\tspeed\n6\t1\x01\"\\\r\n"),
         messages::parse_float, "speed is not a number", "line 2, column speed, cell \"1\\x01\\\"\\\\\"",
         "mend the cell"},
        {"no channel column", "nochannels.tsv", "totalSteps\tcar\n6\tSkoda\n", messages::no_channels,
         "none of the columns that become channels", "in no cell: it concerns the file as a whole",
         "not a telemetry file"},
        {"a log that would replace its input", "stage.ld", "totalSteps\tspeed\n6\t1\n", messages::output_is_input,
         "replace it", "in no cell: it concerns the file as a whole", "Rename the file"},
        // A failure in the second run: the first run's log would still be written; lines count empty lines and
        // CRLF ends the same way.
        {"a bad cell in a later run", "runs.tsv", "totalSteps\tspeed\r\n6\t1\r\n12\t2\r\n\r\n6\t3\r\n12\tfast\r\n",
         messages::parse_float, "speed is not a number", "line 6, column speed, cell \"fast\"", "mend the cell", 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        test::write_file(dir / c.name, c.text);
        const FileCheck checked = check_file(dir / c.name);
        ASSERT_TRUE(checked.failure.has_value()) << c.cause;
        EXPECT_EQ(checked.failure->message, c.message) << c.cause;
        EXPECT_EQ(checked.logs.size(), c.logs_before) << c.cause;
        const std::string block = describe(c.name, checked);
        EXPECT_TRUE(block.starts_with(std::string(c.name) + ": FAILED\n")) << c.cause << "\n" << block;
        EXPECT_NE(line_of(block, "Reason: ").find(c.reason), std::string::npos) << c.cause << "\n" << block;
        EXPECT_EQ(line_of(block, "Where: "), c.where) << c.cause << "\n" << block;
        if (std::string(c.advice).empty()) {
            EXPECT_EQ(line_of(block, "Advice: "), "") << c.cause;
        } else {
            EXPECT_NE(line_of(block, "Advice: ").find(c.advice), std::string::npos) << c.cause << "\n" << block;
        }
        // The checker writes nothing: only the input is in the folder.
        EXPECT_EQ(dir.entries(), std::set<std::string>{c.name}) << c.cause;
    }
}

// Every message of the converter has the checker's words, and the failure of every cell kind is one that says a
// number did not parse, so that a new message or kind cannot fall back on the bare message or miss the advice on a
// decimal comma unnoticed.
TEST(Check, HasWordsForEveryMessage) {
    for (const char* message : messages::ALL) {
        EXPECT_TRUE(has_words(message)) << message;
    }
    EXPECT_FALSE(has_words("Permission denied"));
    for (std::size_t kind = 0; kind < SAMPLE_KIND_COUNT; ++kind) {
        const char* message = parse_failure_message(static_cast<SampleKind>(kind));
        const messages::Entry* entry = messages::find(message);
        ASSERT_NE(entry, nullptr) << message;
        EXPECT_EQ(entry->cause, messages::Cause::unparsed_number) << message;
    }
}

// The advice on a decimal comma follows from each message's cause: given for a cell of numbers that holds one, and
// for no other message and no cell without a digit.
TEST(Check, AdvisesOnADecimalCommaWhereANumberDidNotParse) {
    for (const messages::Entry& entry : messages::ENTRIES) {
        for (const char* cell : {"12,5", ",", "12.5"}) {
            SCOPED_TRACE(std::string(entry.text) + " on " + cell);
            FileCheck checked;
            FailurePlace at{.line = 2, .column = "speed", .in_cell = true, .cell = cell};
            at.cell_bytes = at.cell.size();
            checked.failure = ConversionError{make_error_code(ConversionErrc::other), entry.text, at};
            const bool expected = entry.cause == messages::Cause::unparsed_number && std::string_view(cell) == "12,5";
            EXPECT_EQ(line_of(describe("stage.tsv", checked), "Advice: ").find("decimal comma") != std::string::npos,
                      expected);
        }
    }
}

// A recording whose last line was cut as it was written converts without that line, and the checker says so.
TEST(Check, TellsARecordingCutShort) {
    TempDir dir;
    test::write_file(
        dir / "cut.tsv",
        "totalSteps\tspeed\tgear\tcar\n6\t1.5\t1\t\xC5\xA0koda\n12\t1.5\t1\t\xC5\xA0koda\n18\t1.5\t1\t\xC5");
    const FileCheck checked = check_file(dir / "cut.tsv");
    ASSERT_FALSE(checked.failure.has_value()) << checked.failure->message;
    ASSERT_EQ(checked.logs.size(), 1U);
    EXPECT_EQ(checked.logs[0].run.end_row, 2U);
    EXPECT_EQ(checked.cut_line, 4U);
    EXPECT_NE(
        describe("cut.tsv", checked)
            .find("\n  Line 4, the last, was cut short as it was written (the recording stopped inside it), so it "
                  "is left out.\n"),
        std::string::npos)
        << describe("cut.tsv", checked);
}

// Returns the first thing in `output` that a terminal could act on rather than show, or that it would show as nothing:
// a control byte but the line feed, DEL, a byte that is not UTF-8, a C1 control, a bidirectional control, or one of the
// invisible characters the test below puts in a file; empty when there is none.
std::string first_active(std::string_view output) {
    for (std::size_t i = 0; i < output.size();) {
        const auto byte = static_cast<unsigned char>(output[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\n') || byte == 0x7F) {
                return "byte " + std::to_string(byte) + " at " + std::to_string(i);
            }
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > output.size()) {
            return "a byte that is not UTF-8 at " + std::to_string(i);
        }
        char32_t point = byte & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            point = (point << 6) | (static_cast<unsigned char>(output[i + k]) & 0x3FU);
        }
        const bool bidi = point == 0x061C || point == 0x200E || point == 0x200F ||
                          (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
        const bool invisible = point == 0x200B || point == 0x3164 || point == 0xFEFF || (point >= 0xE0000);
        if ((point >= 0x80 && point <= 0x9F) || bidi || invisible) {
            return "U+" + std::to_string(static_cast<unsigned>(point)) + " at " + std::to_string(i);
        }
        i += length;
    }
    return {};
}

// Nothing a file or a path holds reaches the terminal raw: header names, cells, car and stage, the file's own name and
// its logs' names, each with an escape sequence, C1 controls, bidirectional overrides, invisible characters and bytes
// that are not UTF-8.
TEST(Check, ShowsEverythingFromAFileEscaped) {
    const std::string active =
        "\x1B[2J\x1B]0;pwned\x07\xC2\x9B"
        "1A\xE2\x80\xAE\xE2\x81\xA6\x7F"
        "S\xE2\x80\x8BT\xE3\x85\xA4\xEF\xBB\xBF\xF3\xA0\x81\x81";  // UTF-8: ZWSP, Hangul filler, U+FEFF, a tag
    const std::string hostile = active + "\xFF";
    TempDir dir;
    test::write_file(dir / "name.tsv", "totalSteps\tspeed\t" + active + "\n6\t1.5\t\xE9\n");
    test::write_file(dir / "text.tsv", "totalSteps\tspeed\tcar\tstage\tutcSystemTime\n6\t1\t" + active + "\t" + active +
                                           "\t2024-05-" + active + " " + active + "\n");
    test::write_file(dir / "cell.tsv", "totalSteps\tspeed\n6\t" + hostile + "\n");
    for (const char* name : {"name.tsv", "text.tsv", "cell.tsv"}) {
        const FileCheck checked = check_file(dir / name);
        const std::string block = describe(hostile + name, checked);
        EXPECT_EQ(first_active(block), "") << name << ": " << block;
        EXPECT_NE(block.find("\\x1B[2J"), std::string::npos) << name << ": " << block;
    }
    FileCheck logs = check_file(dir / "text.tsv");
    ASSERT_EQ(logs.logs.size(), 1U);
    logs.logs[0].path = dir.path() / std::filesystem::path(u8"stage\u202E\u0085.ld");
    const std::string block = describe("text.tsv", logs);
    EXPECT_EQ(first_active(block), "") << block;
    EXPECT_NE(block.find("log stage\\u202E\\u0085.ld"), std::string::npos) << block;
}

TEST(Check, ExplainsAFileThatCannotBeRead) {
    TempDir dir;
    const FileCheck missing = check_file(dir / "missing.tsv");
    ASSERT_TRUE(missing.failure.has_value());
    const std::string block = describe("missing.tsv", missing);
    EXPECT_NE(line_of(block, "Reason: ").find("cannot be read"), std::string::npos) << block;
    EXPECT_EQ(line_of(block, "Where: "), "in no cell: it concerns the file as a whole");
    EXPECT_NE(line_of(block, "Advice: ").find("no file at that path"), std::string::npos) << block;

    const FileCheck folder = check_file(dir.path());
    ASSERT_TRUE(folder.failure.has_value());
    EXPECT_NE(line_of(describe("folder", folder), "Reason: ").find("cannot be read"), std::string::npos);
}

// A device (or a pipe, a socket, /dev/stdin) is no file to convert: the checker says so in words of its own rather
// than the system's "Invalid argument".
TEST(Check, ExplainsAPathThatNamesNoFile) {
#ifdef _WIN32
    const std::filesystem::path device = L"NUL";
#else
    const std::filesystem::path device = "/dev/null";
#endif
    const FileCheck checked = check_file(device);
    ASSERT_TRUE(checked.failure.has_value());
    EXPECT_EQ(checked.failure->message, messages::not_a_file);
    const std::string block = describe("device", checked);
    EXPECT_NE(line_of(block, "Reason: ").find("no file on a disk but a device"), std::string::npos) << block;
    EXPECT_NE(line_of(block, "Advice: ").find("the telemetry file itself"), std::string::npos) << block;
}

// A file the system refuses to open gets the access advice; the system's refusal is what decides, so where it does
// not refuse (root, or Windows, whose read-only attribute allows reading) there is nothing to see.
TEST(Check, AdvisesOnAFileItMayNotRead) {
    TempDir dir;
    test::write_file(dir / "locked.tsv", "totalSteps\tspeed\n6\t1\n");
    std::filesystem::permissions(dir / "locked.tsv", std::filesystem::perms::none);
    const FileCheck checked = check_file(dir / "locked.tsv");
    std::filesystem::permissions(dir / "locked.tsv", std::filesystem::perms::owner_all);
    if (!checked.failure) {
        GTEST_SKIP() << "the system lets this process read a file without permissions";
    }
    EXPECT_TRUE(is_access_denied(checked.failure->error_kind)) << checked.failure->message;
    const std::string block = describe("locked.tsv", checked);
    EXPECT_NE(line_of(block, "Advice: ").find("Access was denied"), std::string::npos) << block;
    EXPECT_FALSE(is_access_denied(check_file(dir / "missing.tsv").failure->error_kind));
}

// Where the converter could not write a log, the checker fails the file too, naming the log: a folder standing at
// the log's name, and a folder that takes no new files (which the system refuses to all but root).
TEST(Check, FailsWhereTheLogCouldNotBeWritten) {
    TempDir dir;
    test::write_file(dir / "stage.tsv", "totalSteps\tspeed\n6\t1\n");
    std::filesystem::create_directory(dir / "stage.ld");
    const FileCheck checked = check_file(dir / "stage.tsv");
    ASSERT_TRUE(checked.failure.has_value());
    EXPECT_FALSE(convert_file(dir / "stage.tsv").has_value()) << "the converter fails it too";
    const std::string block = describe("stage.tsv", checked);
    EXPECT_NE(line_of(block, "Reason: ").find("The log stage.ld cannot be written beside the file"), std::string::npos)
        << block;
    EXPECT_EQ(line_of(block, "Where: "), "in no cell: it concerns the file as a whole");
    std::filesystem::remove(dir / "stage.ld");

    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const FileCheck locked = check_file(dir / "stage.tsv");
    const auto converted = convert_file(dir / "stage.tsv");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    if (converted.has_value()) {
        GTEST_SKIP() << "the system lets this process write into a folder without write permission";
    }
    ASSERT_TRUE(locked.failure.has_value());
    EXPECT_TRUE(is_access_denied(locked.failure->error_kind)) << locked.failure->message;
    EXPECT_NE(line_of(describe("stage.tsv", locked), "Advice: ").find("Access was denied"), std::string::npos);
}

// An older log that this process may not write is not replaced: the checker fails the file with the system's refusal,
// naming the log, and its advice names a read-only older log. Root may write it, so the case skips there.
TEST(Check, FailsBesideAnOlderLogItMayNotWrite) {
    namespace fs = std::filesystem;
    TempDir dir;
    test::write_file(dir / "stage.tsv", "totalSteps\tspeed\n6\t1\n");
    test::write_file(dir / "stage.ld", "an older log\n");
    fs::permissions(dir / "stage.ld", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const bool writable = std::fstream(dir / "stage.ld", std::ios::in | std::ios::out).is_open();
    const FileCheck checked = check_file(dir / "stage.tsv");
    fs::permissions(dir / "stage.ld", fs::perms::owner_write, fs::perm_options::add);
    if (writable) {
        GTEST_SKIP() << "this process may write a read-only file (root may)";
    }
    ASSERT_TRUE(checked.failure.has_value());
    EXPECT_TRUE(is_access_denied(checked.failure->error_kind)) << checked.failure->message;
    EXPECT_EQ(checked.unwritable, dir / "stage.ld");
    const std::string block = describe("stage.tsv", checked);
    EXPECT_NE(line_of(block, "Reason: ")
                  .find("The log stage.ld cannot be written beside the file: " + checked.failure->message),
              std::string::npos)
        << block;
    EXPECT_NE(line_of(block, "Advice: ").find("the older log is read-only"), std::string::npos) << block;
    EXPECT_EQ(test::read_file(dir / "stage.ld"), "an older log\n");
}

// A file that converts: its runs with rows, length, car, stage, date and time, the logs it would get, and the
// catalogue's columns it lacks.
TEST(Check, TellsTheRunsLogsAndChannelsOfAFileThatConverts) {
    TempDir dir;
    test::write_file(dir / "stage.tsv",
                     "totalSteps\tcar\tstage\tutcSystemTime\tspeed\tgear\n"
                     "6\tSkoda\tHarju\t2024-05-01 10:08:28.530\t1.5\t1\n"
                     "12\tOther\tElse\t2024-05-01 10:08:28.538\t1.5\t1\n"
                     "6\tSkoda\tHarju\t2024-05-01 10:12:45.501\t1.5\t1\n");
    const FileCheck checked = check_file(dir / "stage.tsv");
    ASSERT_FALSE(checked.failure.has_value()) << checked.failure->message;
    ASSERT_EQ(checked.logs.size(), 2U);
    EXPECT_EQ(checked.logs[0].path.filename(), "stage.run1.ld");
    EXPECT_EQ(checked.logs[1].path.filename(), "stage.run2.ld");
    EXPECT_EQ(checked.logs[0].channels, 2U);
    EXPECT_GT(checked.logs[0].bytes, 0U);
    const std::string block = describe("stage.tsv", checked);
    EXPECT_TRUE(block.starts_with("stage.tsv: OK\n  2 runs, each a log beside the file:\n")) << block;
    EXPECT_NE(block.find("  Run 1: 2 rows, 0:00.0 at 120 samples a second\n"
                         "    car Skoda, stage Harju, 01/05/2024 10:08:28.530\n"
                         "    log stage.run1.ld ("),
              std::string::npos)
        << block;
    EXPECT_NE(block.find("  Run 2: 1 row, 0:00.0 at 120 samples a second\n"), std::string::npos) << block;
    // The catalogue's columns but speed and gear, in its order: the first five named, the rest counted.
    std::vector<std::string_view> missing;
    for (const ChannelSpec& spec : CHANNEL_CATALOGUE) {
        if (spec.column != "speed" && spec.column != "gear") {
            missing.push_back(spec.column);
        }
    }
    ASSERT_GT(missing.size(), 5U);
    std::string channels = "  Channels: 2 of the catalogue's " + std::to_string(CHANNEL_CATALOGUE.size()) + " found; " +
                           std::to_string(missing.size()) + " missing: ";
    for (std::size_t i = 0; i < 5; ++i) {
        channels += std::string(i == 0 ? "" : ", ") + std::string(missing[i]);
    }
    channels += " and " + std::to_string(missing.size() - 5) + " more\n";
    EXPECT_NE(block.find(channels), std::string::npos) << block;
    EXPECT_EQ(dir.entries(), std::set<std::string>{"stage.tsv"});
}

// A byte-order mark before a channel's column hides that channel, which the OK block names as missing: it says why.
TEST(Check, TellsWhyAChannelAfterAByteOrderMarkIsMissing) {
    const struct {
        const char* what;
        std::string text;
        std::string told;  // the line told of the mark, or empty for none
    } cases[] = {
        {"a channel first", "\xEF\xBB\xBFspeed\ttotalSteps\tgear\r\n1.5\t6\t1\r\n",
         "  The channel speed is missing: the file begins with a byte-order mark (U+FEFF), which makes the first "
         "column's name \\uFEFFspeed, not speed. Save the file as UTF-8 without a byte-order mark, or convert it as "
         "the "
         "plugin wrote it.\n"},
        {"a column that is no channel first", "\xEF\xBB\xBFnotInTheCatalogue\ttotalSteps\tspeed\n1\t6\t1.5\n", ""},
        {"the channel again further on", "\xEF\xBB\xBFspeed\ttotalSteps\tspeed\n1.5\t6\t1.5\n", ""},
        {"no mark", "gear\ttotalSteps\tspeed\n1\t6\t1.5\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        test::write_file(dir / "stage.tsv", c.text);
        const FileCheck checked = check_file(dir / "stage.tsv");
        ASSERT_FALSE(checked.failure.has_value()) << checked.failure->message;
        const std::string block = describe("stage.tsv", checked);
        const std::size_t channels = block.find("\n  Channels: ");
        ASSERT_NE(channels, std::string::npos) << block;
        // The line follows the list of channels, and ends the block.
        EXPECT_EQ(block.substr(block.find('\n', channels + 1) + 1), c.told) << block;
    }
}

TEST(Check, ShowsTextSafely) {
    const struct {
        std::string bytes;
        std::uint64_t whole;
        std::string shown;
    } cases[] = {
        {"plain", 5, "\"plain\""},
        {"", 0, "\"\" (empty)"},
        {"tab\there\r\n", 10, "\"tab\\there\\r\\x0A\""},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x9A\x97", 10, "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x9A\x97\""},
        {"\xE9t\xE9", 3, "\"\\xE9t\\xE9\""},
        {"\xED\xA0\x80", 3, "\"\\xED\\xA0\\x80\""},  // a surrogate is not UTF-8
        {"\xC3", 3, "\"\\xC3\"... (3 bytes)"},       // cut by the reader inside a character
        {"a\xC2\x9B"
         "1m\xE2\x80\xAEz",
         9, "\"a\\u009B1m\\u202Ez\""},  // a C1 control and a right-to-left override
        {std::string(64, 'a'), 500, "\"" + std::string(40, 'a') + "\"... (500 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_text(c.bytes, c.whole), c.shown) << c.shown;
    }
}

// Returns `point` in UTF-8.
std::string utf8(char32_t point) {
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (point < 0x80) {
        return {byte(point)};
    }
    if (point < 0x800) {
        return {byte(0xC0 | point >> 6), byte(0x80 | (point & 0x3F))};
    }
    if (point < 0x10000) {
        return {byte(0xE0 | point >> 12), byte(0x80 | (point >> 6 & 0x3F)), byte(0x80 | (point & 0x3F))};
    }
    return {byte(0xF0 | point >> 18), byte(0x80 | (point >> 12 & 0x3F)), byte(0x80 | (point >> 6 & 0x3F)),
            byte(0x80 | (point & 0x3F))};
}

// A character that a display shows as nothing, or as a mere space, is escaped, so that "S" and "T" with one between
// them cannot pass for "ST" or "S T"; the visible characters beside each range's ends stay as they are.
TEST(Check, EscapesWhatShowsAsNothing) {
    const struct {
        char32_t point;
        const char* shown;  // as an escape, or empty for the character itself
    } cases[] = {
        {0x00A0, "\\u00A0"},       // no-break space
        {0x00A1, ""},              // inverted exclamation mark
        {0x00AC, ""},              // not sign
        {0x00AD, "\\u00AD"},       // soft hyphen
        {0x00AE, ""},              // registered sign
        {0x00E9, ""},              // e with acute
        {0x0301, ""},              // combining acute accent, shown on the letter before it
        {0x034F, "\\u034F"},       // combining grapheme joiner
        {0x0600, "\\u0600"},       // Arabic number sign (a format character)
        {0x0606, ""},              // Arabic-Indic cube root
        {0x061C, "\\u061C"},       // Arabic letter mark
        {0x115F, "\\u115F"},       // Hangul choseong filler
        {0x1160, "\\u1160"},       // Hangul jungseong filler
        {0x1161, ""},              // Hangul jungseong a
        {0x17B4, "\\u17B4"},       // Khmer inherent vowel
        {0x180B, "\\u180B"},       // Mongolian free variation selector
        {0x180E, "\\u180E"},       // Mongolian vowel separator
        {0x2000, "\\u2000"},       // en quad
        {0x200B, "\\u200B"},       // zero width space
        {0x200C, "\\u200C"},       // zero width non-joiner
        {0x200D, "\\u200D"},       // zero width joiner
        {0x200F, "\\u200F"},       // right-to-left mark
        {0x2010, ""},              // hyphen
        {0x2027, ""},              // hyphenation point
        {0x2028, "\\u2028"},       // line separator
        {0x202E, "\\u202E"},       // right-to-left override
        {0x202F, "\\u202F"},       // narrow no-break space
        {0x2030, ""},              // per mille sign
        {0x205E, ""},              // vertical four dots
        {0x2060, "\\u2060"},       // word joiner
        {0x2063, "\\u2063"},       // invisible separator
        {0x2066, "\\u2066"},       // left-to-right isolate
        {0x206F, "\\u206F"},       // nominal digit shapes
        {0x2070, ""},              // superscript zero
        {0x3000, "\\u3000"},       // ideographic space
        {0x3001, ""},              // ideographic comma
        {0x3164, "\\u3164"},       // Hangul filler
        {0x3165, ""},              // Hangul letter ssangnieun
        {0xFE00, "\\uFE00"},       // variation selector-1
        {0xFE0F, "\\uFE0F"},       // variation selector-16
        {0xFE10, ""},              // presentation form for vertical comma
        {0xFEFF, "\\uFEFF"},       // zero width no-break space, the byte-order mark
        {0xFFA0, "\\uFFA0"},       // halfwidth Hangul filler
        {0xFFA1, ""},              // halfwidth Hangul letter kiyeok
        {0xFFF9, "\\uFFF9"},       // interlinear annotation anchor
        {0xFFFC, ""},              // object replacement character
        {0xFFFD, ""},              // replacement character
        {0x110BD, "\\U000110BD"},  // Kaithi number sign
        {0x13430, "\\U00013430"},  // Egyptian hieroglyph vertical joiner
        {0x1BCA0, "\\U0001BCA0"},  // shorthand format letter overlap
        {0x1D173, "\\U0001D173"},  // musical symbol begin beam
        {0x1F697, ""},             // oncoming automobile
        {0xE0001, "\\U000E0001"},  // language tag
        {0xE0041, "\\U000E0041"},  // tag Latin capital letter a
        {0xE007F, "\\U000E007F"},  // cancel tag
        {0xE0100, "\\U000E0100"},  // variation selector-17
        {0xE01EF, "\\U000E01EF"},  // variation selector-256
        {0xE1000, ""},             // unassigned, past the range Unicode keeps for such characters
    };
    for (const auto& c : cases) {
        const std::string character = utf8(c.point);
        const std::string expected = "S" + (std::string(c.shown).empty() ? character : std::string(c.shown)) + "T";
        EXPECT_EQ(shown_text("S" + character + "T", character.size() + 2), "\"" + expected + "\"")
            << std::hex << static_cast<unsigned>(c.point);
    }
}

TEST(Check, MeasuresARunsLength) {
    EXPECT_EQ(run_length(72000, 120), "10:00.0");
    EXPECT_EQ(run_length(121, 120), "0:01.0");
    EXPECT_EQ(run_length(1, 1), "0:01.0");
    EXPECT_EQ(run_length(3600 * 120 + 6, 120), "1:00:00.1");
    EXPECT_EQ(run_length(100, 0), std::nullopt);
}

}  // namespace
}  // namespace kestravel::check
