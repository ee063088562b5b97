#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/cells.hpp"
#include "support/files.hpp"
#include "telemetry/table.hpp"
#include "telemetry/table_builder.hpp"

namespace kestravel {
namespace {

using Cells = std::vector<std::vector<std::string>>;

// Returns every column's cell texts; the table must have been read as text.
Cells cells_of(const TelemetryTable& table) {
    Cells columns;
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        const auto& text = std::get<TextCells>(*table.column(i));
        auto& cells = columns.emplace_back();
        for (std::uint64_t row = 0; row < text.size(); ++row) {
            cells.emplace_back(text.cell(row));
        }
    }
    return columns;
}

struct ReadCase {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    Cells columns;
};

class ReadTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, SplitsLinesAndCells) {
    const ReadCase& c = GetParam();
    const auto table = read_table_from_text(c.text, TablePlan::all_text());
    ASSERT_TRUE(table.has_value()) << table.error().message;
    EXPECT_EQ(test::names_of(table->names), c.names);
    EXPECT_EQ(cells_of(*table), c.columns);
}

INSTANTIATE_TEST_SUITE_P(
    LineAndTabRules, ReadTable,
    testing::Values(
        ReadCase{"lf", "a\tb\n1\t2\n3\t4\n", {"a", "b"}, {{"1", "3"}, {"2", "4"}}},
        ReadCase{"crlf reads like lf", "a\tb\r\n1\t2\r\n3\t4\r\n", {"a", "b"}, {{"1", "3"}, {"2", "4"}}},
        ReadCase{"no final line feed", "a\tb\n1\t2\n3\t4", {"a", "b"}, {{"1", "3"}, {"2", "4"}}},
        ReadCase{"carriage return without line feed stays", "a\tb\n1\t2\r", {"a", "b"}, {{"1"}, {"2\r"}}},
        ReadCase{"a last line of one carriage return is a cell", "a\n\r", {"a"}, {{"\r"}}},
        ReadCase{"lone carriage return inside a line stays", "a\tb\n1\r2\t3\n", {"a", "b"}, {{"1\r2"}, {"3"}}},
        ReadCase{"only one carriage return is removed", "a\n1\r\r\n", {"a"}, {{"1\r"}}},
        ReadCase{"trailing tabs add no name and no cell", "a\tb\t\n1\t2\t\n", {"a", "b"}, {{"1"}, {"2"}}},
        ReadCase{"empty header pieces are dropped", "\ta\t\tb\t\t\n1\t2\n", {"a", "b"}, {{"1"}, {"2"}}},
        ReadCase{"adjacent tabs give an empty cell", "a\tb\tc\n1\t\t3\n", {"a", "b", "c"}, {{"1"}, {""}, {"3"}}},
        ReadCase{"a lone tab is one empty cell", "a\tb\n\t\n1\t2\n", {"a", "b"}, {{"", "1"}, {"2"}}},
        ReadCase{"empty lines are skipped", "a\n1\n\n\r\n2\n", {"a"}, {{"1", "2"}}},
        ReadCase{"short rows shorten the columns to their right",
                 "a\tb\tc\n1\n2\t3\t4\n",
                 {"a", "b", "c"},
                 {{"1", "2"}, {"3"}, {"4"}}},
        ReadCase{"a byte-order mark stays in the first name",
                 "\xEF\xBB\xBF"
                 "a\tb\n1\t2\n",
                 {"\xEF\xBB\xBF"
                  "a",
                  "b"},
                 {{"1"}, {"2"}}},
        ReadCase{"a header of only a line feed has no names", "\n", {}, {}},
        ReadCase{"a header without rows", "a\tb", {"a", "b"}, {{}, {}}},
        ReadCase{"a last line short of cells without a line feed is cut", "a\tb\n1\t2\n3", {"a", "b"}, {{"1"}, {"2"}}},
        ReadCase{"a last line cut after a tab", "a\tb\tc\n1\t2\t3\n4\t5\t", {"a", "b", "c"}, {{"1"}, {"2"}, {"3"}}},
        ReadCase{"a last line cut inside a character", "a\tb\n1\t2\n3\t\xC5", {"a", "b"}, {{"1"}, {"2"}}},
        ReadCase{"a cut line is left out with its bytes",
                 "a\tb\tc\n1\t2\t3\n\xFF\t",
                 {"a", "b", "c"},
                 {{"1"}, {"2"}, {"3"}}},
        ReadCase{"quotes and spaces are ordinary", "a\n \"x y\" \n", {"a"}, {{" \"x y\" "}}},
        ReadCase{"multi-byte text", "a\n\xC3\xA9t\xC3\xA9\n", {"a"}, {{"\xC3\xA9t\xC3\xA9"}}}),
    [](const testing::TestParamInfo<ReadCase>& param_info) {
        std::string name;
        for (const char ch : std::string(param_info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

struct FailCase {
    const char* what;
    std::string text;
    std::error_code kind;
    const char* message;
};

TEST(ReadTableFailures, EndInAnOrderlyFailure) {
    const std::error_code other = make_error_code(ConversionErrc::other);
    const std::error_code not_utf8 = std::make_error_code(std::errc::illegal_byte_sequence);
    const FailCase cases[] = {
        {"empty file", "", other, messages::invalid_file},
        {"more cells than names", "a\tb\n1\t2\t3\n", other, messages::too_many_cells},
        {"more cells after a collapsed header tab", "a\t\tb\n1\t\t2\n", other, messages::too_many_cells},
        {"lone continuation byte", "a\n\x80\n", not_utf8, messages::not_utf8},
        {"overlong encoding", "a\n\xC0\xAF\n", not_utf8, messages::not_utf8},
        {"surrogate", "a\n\xED\xA0\x80\n", not_utf8, messages::not_utf8},
        {"above U+10FFFF", "a\n\xF4\x90\x80\x80\n", not_utf8, messages::not_utf8},
        {"a truncated sequence inside a line", "a\n\xC3\t\n", not_utf8, messages::not_utf8},
        {"bad UTF-8 after too many cells", "a\n1\t2\n\xFF\n", not_utf8, messages::not_utf8},
    };
    for (const FailCase& c : cases) {
        const auto table = read_table_from_text(c.text, TablePlan::all_text());
        ASSERT_FALSE(table.has_value()) << c.what;
        EXPECT_EQ(table.error().error_kind, c.kind) << c.what;
        EXPECT_EQ(table.error().message, c.message) << c.what;
    }
}

TEST(FindColumn, IsExactAndTheLeftmostWins) {
    const auto table = read_table_from_text("x\tSpeed\tspeed\tx\n1\t2\t3\t4\n", TablePlan::all_text());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->find_column("x"), 0U);
    EXPECT_EQ(table->find_column("speed"), 2U);
    EXPECT_EQ(table->find_column("spee"), std::nullopt);
    EXPECT_EQ(table->find_column("SPEED"), std::nullopt);
}

TEST(KeptColumns, AreThePlansAndTheRunColumnsAtTheirLeftmostPlace) {
    const auto table = read_table_from_text("a\tb\tcar\tb\tcar\ttotalSteps\n1\t2\tx\t3\ty\t6\n4\n",
                                            TablePlan::samples({{"b", SampleKind::Int32}}));
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->column(0), nullptr);
    EXPECT_EQ(table->column(3), nullptr);
    EXPECT_EQ(table->column(4), nullptr);
    ASSERT_NE(table->column(1), nullptr);
    EXPECT_EQ(std::get<SampleCells>(*table->column(1)).size(), 1U);
    EXPECT_EQ(std::get<TextCells>(*table->column(2)).cell(0), "x");
    EXPECT_TRUE(std::ranges::equal(std::get<StepCells>(*table->column(5)).values, std::vector<std::uint64_t>{6}));
    EXPECT_EQ(table->kept.size(), 3U);
    // Kept names are found at their leftmost column, the others by their place in the header.
    EXPECT_EQ(table->find_column("b"), 1U);
    EXPECT_EQ(table->find_column("car"), 2U);
    EXPECT_EQ(table->find_column("totalSteps"), 5U);
    EXPECT_EQ(table->find_column("a"), 0U);
    EXPECT_EQ(table->find_column("c"), std::nullopt);
}

// Past the last kept column the cells are only counted: a tab that ends the line adds none, a cell past the names
// (short or longer than a 64-byte block) is one too many.
TEST(KeptColumns, TheCellsPastTheLastKeptOneAreCounted) {
    const TablePlan plan = TablePlan::samples({{"a", SampleKind::Int16}});
    const std::string trailing(200, 'x');
    for (const std::string& last : {std::string("3"), trailing}) {
        std::string text = "a\tb\tc\n1\t2\t";
        text.append(last).append("\t\n4\t\t").append(last).append("\n");
        const auto table = read_table_from_text(text, plan);
        ASSERT_TRUE(table.has_value()) << table.error().message;
        EXPECT_EQ(std::get<SampleCells>(*table->column(0)).size(), 2U);
        std::string too_many = "a\tb\tc\n1\t2\t3\t";
        too_many.append(last).append("\n");
        const auto over = read_table_from_text(too_many, plan);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().message, messages::too_many_cells);
    }
}

// A header of millions of names must not cost more than a few bytes per name.
TEST(KeptColumns, AHugeHeaderKeepsOnlyItsNames) {
    std::string text;
    for (int i = 0; i < 200000; ++i) {
        text += "n\t";
    }
    text += "totalSteps\n";
    const auto table = read_table_from_text(text, TablePlan::samples({}));
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->names.size(), 200001U);
    EXPECT_EQ(table->kept.size(), 1U);
    EXPECT_EQ(table->find_column("totalSteps"), 200000U);
}

TEST(SampleColumns, HoldTheParsedValuesAndTheFirstBadRow) {
    const auto table = read_table_from_text("g\tv\n-1\t1.0\n2\tx\n3\t2.5\n4\ty\n",
                                            TablePlan::samples({{"g", SampleKind::Int16}, {"v", SampleKind::Float32}}));
    ASSERT_TRUE(table.has_value());
    const auto& gear = std::get<SampleCells>(*table->column(0));
    const auto& value = std::get<SampleCells>(*table->column(1));
    EXPECT_EQ(gear.size(), 4U);
    EXPECT_EQ(gear.first_bad, NO_ROW);
    const auto first = gear.rows(0, 1);
    EXPECT_EQ(std::to_integer<int>(first[0]), 0xFF);
    EXPECT_EQ(std::to_integer<int>(first[1]), 0xFF);
    EXPECT_EQ(value.first_bad, 1U);
    float third = 0;
    std::memcpy(&third, value.rows(2, 3).data(), 4);
    EXPECT_EQ(third, 2.5F);
}

// A file read in pieces must give the table the whole text gives, with lines that straddle the pieces and a line longer
// than a piece.
TEST(ReadTableFromFile, MatchesTheWholeText) {
    std::string text = "a\tb\tc\r\n";
    for (int row = 0; row < 60000; ++row) {
        text += std::to_string(row) + "\t" + std::to_string(row * 7) + "\tsome text " + std::to_string(row) + "\r\n";
    }
    text += "1\t" + std::string(3U << 20, 'x') + "\t2\n";  // longer than the reader's buffer
    text += "9\t8\t7";
    test::TempDir dir;
    test::write_file(dir / "t.tsv", text);

    const auto from_file = read_table(dir / "t.tsv", TablePlan::all_text());
    const auto from_text = read_table_from_text(text, TablePlan::all_text());
    ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
    ASSERT_TRUE(from_text.has_value());
    EXPECT_EQ(test::names_of(from_file->names), test::names_of(from_text->names));
    const Cells cells = cells_of(*from_file);
    EXPECT_EQ(cells, cells_of(*from_text));
    ASSERT_EQ(cells[0].size(), 60002U);
    EXPECT_EQ(cells[1][60000].size(), 3U << 20);
    EXPECT_EQ(cells[1].back(), "8");
    EXPECT_EQ(cells[2].back(), "7");
}

// Long first rows followed by many short ones: every value of the short ones must be kept, however unlike the first
// rows they are.
TEST(ReadTableFromFile, KeepsEveryValueWhenShortRowsFollowLongOnes) {
    constexpr int LONG_ROWS = 20;
    constexpr int ROWS = 100000;
    std::string text = "a\tb\tpad\n";
    for (int row = 0; row < ROWS; ++row) {
        text.append(std::to_string(row)).append("\t").append(std::to_string(row)).append(".25");
        if (row < LONG_ROWS) {
            text.append("\t").append(60000, 'x');
        }
        text.append("\n");
    }
    test::TempDir dir;
    test::write_file(dir / "t.tsv", text);

    const auto table =
        read_table(dir / "t.tsv", TablePlan::samples({{"a", SampleKind::Int32}, {"b", SampleKind::Float32}}));
    ASSERT_TRUE(table.has_value()) << table.error().message;
    const auto& a = std::get<SampleCells>(*table->column(0));
    const auto& b = std::get<SampleCells>(*table->column(1));
    ASSERT_EQ(a.size(), std::uint64_t{ROWS});
    ASSERT_EQ(b.size(), std::uint64_t{ROWS});
    EXPECT_EQ(a.first_bad, NO_ROW);
    EXPECT_EQ(b.first_bad, NO_ROW);
    int wrong = 0;
    for (std::uint64_t row = 0; row < ROWS; ++row) {
        std::int32_t integer = 0;
        float real = 0;
        std::memcpy(&integer, a.rows(row, row + 1).data(), sizeof integer);
        std::memcpy(&real, b.rows(row, row + 1).data(), sizeof real);
        wrong +=
            integer != static_cast<std::int32_t>(row) || real != static_cast<float>(static_cast<double>(row) + 0.25)
                ? 1
                : 0;
    }
    EXPECT_EQ(wrong, 0);
}

// A line may take MAX_LINE_BYTES, its line feed included, and no more; the file and the text in memory draw the line at
// the same byte.
TEST(LineLimit, AdmitsTheLongestLineAndRefusesOneByteMore) {
    struct LimitCase {
        const char* what;
        std::string text;
        bool reads;
    };
    const std::size_t most = MAX_LINE_BYTES;
    const LimitCase cases[] = {
        {"a row of the longest line", "a\n" + std::string(most - 1, '1') + "\n", true},
        {"a row one byte longer", "a\n" + std::string(most, '1') + "\n", false},
        {"a last line without line feed of the longest", "a\n" + std::string(most, '1'), true},
        {"a last line without line feed one byte longer", "a\n" + std::string(most + 1, '1'), false},
        {"a header line one byte longer", std::string(most, 'a') + "\n1\n", false},
    };
    test::TempDir dir;
    for (const LimitCase& c : cases) {
        test::write_file(dir / "t.tsv", c.text);
        const auto from_text = read_table_from_text(c.text, TablePlan::samples({}));
        const auto from_file = read_table(dir / "t.tsv", TablePlan::samples({}));
        EXPECT_EQ(from_text.has_value(), c.reads) << c.what;
        EXPECT_EQ(from_file.has_value(), c.reads) << c.what;
        if (!c.reads) {
            EXPECT_EQ(from_text.error().message, messages::line_too_long) << c.what;
            EXPECT_EQ(from_file.error().message, messages::line_too_long) << c.what;
        }
    }
}

// A line too long fails the file before anything after it is looked at: a byte that is not UTF-8 later on does not
// change the failure.
TEST(LineLimit, EndsTheReadingAtOnce) {
    const std::string text = "a\n" + std::string(MAX_LINE_BYTES, '1') + "\n\xFF\n";
    test::TempDir dir;
    test::write_file(dir / "t.tsv", text);
    const auto from_file = read_table(dir / "t.tsv", TablePlan::samples({}));
    ASSERT_FALSE(from_file.has_value());
    EXPECT_EQ(from_file.error().message, messages::line_too_long);
    EXPECT_EQ(from_file.error().place.line, 2U);
    const auto from_text = read_table_from_text(text, TablePlan::samples({}));
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(from_text.error().message, messages::line_too_long);
    EXPECT_EQ(from_text.error().place.line, 2U);
}

// Returns the table of `text` (whole lines), read as a text of `text_bytes` (its own size by default) and its logs
// limited to `most_log_bytes`; `readings` counts how often the text is read.
Result<TelemetryTable> build(std::string_view text, const TablePlan& plan, std::uint64_t most_log_bytes,
                             std::uint64_t text_bytes = 0, int* readings = nullptr) {
    return build_table(
        plan, text_bytes != 0 ? text_bytes : text.size(),
        [&](TableBuilder& builder) -> Result<std::string_view> {
            if (readings != nullptr) {
                ++*readings;
            }
            builder.add_lines(text);
            return std::string_view();
        },
        most_log_bytes);
}

// Returns a header of totalSteps and v, then one row per step count.
std::string steps_text(std::initializer_list<int> steps) {
    std::string text = "totalSteps\tv\n";
    for (const int step : steps) {
        text += std::to_string(step) + "\t1.5\n";
    }
    return text;
}

// With one channel of 4-byte samples and room for its headers and 40 bytes, a run may hold 10 rows: the 11th makes the
// encoding certain to fail, so the reading ends there, whatever follows; runs split by a fall of the step counter
// count apart.
TEST(RunSize, ARunWhoseLogPassesTheLimitEndsTheReading) {
    const TablePlan plan = TablePlan::samples({{"v", SampleKind::Float32}});
    struct RunCase {
        const char* what;
        std::string text;
        const char* failure;  // nullptr when the text reads
    };
    const RunCase cases[] = {
        {"a run of ten rows", steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), nullptr},
        {"a run of eleven rows", steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), messages::log_too_large},
        {"three runs of ten rows",
         steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}),
         nullptr},
        {"equal steps do not start a run", steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}), messages::log_too_large},
        {"a second run of eleven rows", steps_text({9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), messages::log_too_large},
        {"nothing after the eleventh row is read", steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) + "1\t2\t3\n",
         messages::log_too_large},
        {"rows without a step counter make no runs", "v\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", nullptr},
    };
    for (const RunCase& c : cases) {
        int readings = 0;
        const auto table = build(c.text, plan, log_bytes(1, 40), 0, &readings);
        if (c.failure == nullptr) {
            ASSERT_TRUE(table.has_value()) << c.what << ": " << table.error().message;
            // Read for the runs first, then for the samples, which are all there.
            EXPECT_EQ(readings, c.text.starts_with("totalSteps") ? 2 : 1) << c.what;
            ASSERT_TRUE(table->find_column("v").has_value()) << c.what;
            EXPECT_EQ(std::get<SampleCells>(*table->column(*table->find_column("v"))).size(),
                      static_cast<std::uint64_t>(std::ranges::count(c.text, '\n')) - 1)
                << c.what;
        } else {
            // The runs alone fail it, so the samples are never read.
            EXPECT_EQ(readings, 1) << c.what;
            ASSERT_FALSE(table.has_value()) << c.what;
            EXPECT_EQ(table.error().message, c.failure) << c.what;
        }
    }
}

// The reading of the runs alone places no column for the rows the text could hold: a run too long for a log fails even
// in a text large enough for more rows than memory could ever hold, and so does one whose samples fit but whose
// headers do not.
TEST(RunSize, TheReadingOfTheRunsHoldsNoColumn) {
    const auto table =
        build(steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), TablePlan::samples({{"v", SampleKind::Float32}}),
              log_bytes(1, 40), std::uint64_t{1} << 40);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message, messages::log_too_large);
    // Eleven rows' samples alone fit a limit one byte under their log's size; with the log's headers they do not.
    const auto headers_pass = build(steps_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                                    TablePlan::samples({{"v", SampleKind::Float32}}), log_bytes(1, 44) - 1);
    ASSERT_FALSE(headers_pass.has_value());
    EXPECT_EQ(headers_pass.error().message, messages::log_too_large);
}

TEST(ReadTableFromFile, ReportsTheSystemError) {
    test::TempDir dir;
    const auto missing = read_table(dir / "missing.tsv", TablePlan::all_text());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_kind, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(missing.error().message.empty());

#ifndef _WIN32
    // A device never ends; it must be refused rather than read for ever.
    const auto device = read_table("/dev/zero", TablePlan::all_text());
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message, messages::not_a_file);
#endif

    const auto folder = read_table(dir.path(), TablePlan::all_text());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().error_kind, std::errc::is_a_directory);
}

// Returns a random cell: mostly numbers of the forms telemetry holds, with odd and broken ones mixed in.
std::string random_cell(std::mt19937_64& random) {
    static const char* const odd[] = {"",           "-",
                                      "+",          ".",
                                      "e5",         "1e",
                                      "1e+",        "inf",
                                      "-Infinity",  "nan",
                                      "NaN",        "1.2.3",
                                      "0x10",       " 1",
                                      "1 ",         "+-1",
                                      "--2",        "1,5",
                                      "32768",      "-32769",
                                      "2147483648", "99999999999999999999",
                                      "1e39",       "-1e-50",
                                      "16777217",   "007",
                                      "5.",         ".5",
                                      "-0"};
    const auto digits = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += static_cast<char>('0' + random() % 10);
        }
        return text;
    };
    switch (random() % 6) {
        case 0:
            return odd[random() % std::size(odd)];
        case 1: {
            std::string cell = random() % 2 ? "-" : "";
            cell += digits(1 + random() % 11);
            return cell;
        }
        default: {
            std::string cell = random() % 3 == 0 ? "-" : "";
            cell += digits(random() % 10);
            cell += '.';
            cell += digits(1 + random() % 12);
            if (random() % 5 == 0) {
                cell += random() % 2 ? "e-" : "E";
                cell += digits(1 + random() % 2);
            }
            return cell;
        }
    }
}

// The reader parses cells in place, where the cell grammar may look past a cell; every cell must come out exactly as
// the same text reads alone, wherever it stands in a line.
TEST(SampleColumns, AgreeWithTheirCellsReadAlone) {
    std::mt19937_64 random(7);
    const std::vector<std::pair<std::string, SampleKind>> columns{
        {"f", SampleKind::Float32}, {"i", SampleKind::Int32}, {"h", SampleKind::Int16}, {"g", SampleKind::Float32}};
    std::string text = "f\ti\th\tg\n";
    for (int row = 0; row < 40000; ++row) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string cell = random_cell(random);
            // An empty last cell is no cell: the row would end before g, which fails the file.
            text += c + 1 == columns.size() && cell.empty() ? "+" : cell;
            text += c + 1 < columns.size() ? "\t" : "\n";
        }
    }
    const auto typed = read_table_from_text(text, TablePlan::samples({columns.begin(), columns.end()}));
    const auto texts = read_table_from_text(text, TablePlan::all_text());
    ASSERT_TRUE(typed.has_value());
    ASSERT_TRUE(texts.has_value());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto& samples = std::get<SampleCells>(*typed->column(c));
        EXPECT_EQ(samples.kind, columns[c].second);
        const auto& cells = std::get<TextCells>(*texts->column(c));
        ASSERT_EQ(samples.size(), cells.size());
        std::uint64_t first_bad = NO_ROW;
        for (std::uint64_t row = 0; row < cells.size(); ++row) {
            const auto expected = test::sample_bytes(columns[c].second, cells.cell(row));
            if (!expected) {
                first_bad = std::min(first_bad, row);
                continue;
            }
            const auto stored = samples.rows(row, row + 1);
            ASSERT_TRUE(std::equal(stored.begin(), stored.end(), expected->begin(), expected->end()))
                << columns[c].first << " row " << row << ": " << cells.cell(row);
        }
        EXPECT_EQ(samples.first_bad, first_bad) << columns[c].first;
    }
}

// A cell refused alone must be refused in place too, mid-line and last in its line.
TEST(SampleColumns, RefuseWhatTheGrammarRefusesAlone) {
    std::mt19937_64 random(11);
    for (int i = 0; i < 3000; ++i) {
        const std::string cell = random_cell(random);
        for (const SampleKind kind : {SampleKind::Int16, SampleKind::Int32, SampleKind::Float32}) {
            if (test::sample_bytes(kind, cell)) {
                continue;
            }
            for (const char* text : {"a\tb\n%s\t1\n", "b\ta\n1\t%s\n"}) {
                char line[256];
                std::snprintf(line, sizeof line, text, cell.c_str());
                const auto table = read_table_from_text(line, TablePlan::samples({{"a", kind}}));
                ASSERT_TRUE(table.has_value());
                const auto& samples = std::get<SampleCells>(*table->column(*table->find_column("a")));
                if (cell.empty()) {
                    continue;  // an empty last piece is no cell at all
                }
                EXPECT_EQ(samples.first_bad, 0U) << '"' << cell << '"';
            }
        }
    }
}

}  // namespace
}  // namespace kestravel
