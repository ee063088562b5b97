#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"
#include "support/tables.hpp"
#include "telemetry/table.hpp"
#include "telemetry/table_builder.hpp"

namespace kestravel {
namespace {

// A text read in two parts at once, the later from any line start on, gives what it gives read in one part: the same
// table, or the same failure at the same place, whichever part holds the rows, the failures and the run columns.
TEST(ReadInTwo, GivesWhatOnePartGives) {
    const std::string header = "totalSteps\tcar\tv\tutcSystemTime\tg\tstage\n";
    const struct {
        const char* what;
        std::string rows;
    } cases[] = {
        {"whole rows", "1\tA\t1.5\tt1\t3\tS\n2\tA\t2.5\tt2\t4\tS\n3\tB\t-1\tt3\t5\tT\n4\tA\t7\tt4\t6\tS\n"},
        {"no rows", ""},
        {"bad cells", "1\tA\tx\tt1\t3\tS\n2\tA\t2.5\tt2\ty\tS\n3\tA\tz\tt3\t5\tS\n4\tA\t7\tt4\tw\tS\n"},
        {"short rows and empty lines", "1\tA\t1.5\tt1\t3\tS\n2\tA\n\n3\tA\t1\tt3\n\r\n4\tA\n5\n6\tA\t1\n"},
        {"carriage returns and a cut last line", "1\tA\t1.5\tt1\t3\tS\r\n2\tA\t2.5\tt2\t4\tS\r\n3\tA\t2.5\tt"},
        {"a last line without a line feed", "1\tA\t1.5\tt1\t3\tS\n2\tA\t2.5\tt2\t4\tS\n3\t\t\t\t7\tS"},
        {"a last cell cut", "1\tA\t1\tt1\t3\tS\n2\tA\t2.5\tt2\t4\tS\n3\tA\t1\tt3\t5\t\xC5"},
        {"too many cells", "1\tA\t1\tt\t1\tS\n2\tA\t1\tt\t1\tS\t9\n3\tA\t1\tt\t1\tS\n4\tA\t1\tt\t1\tS\t9\n"},
        {"not UTF-8 after a refusal", "1\tA\t1\tt\t1\tS\t9\n2\tA\t1\tt\t1\tS\n3\t\xFF\t1\tt\t1\tS\n4\tA\n"},
        {"not UTF-8 twice", "1\t\xFE\n2\tA\n3\t\xFF\n4\tA\n"},
        {"run columns only at the end", "1\n2\n3\t\t\t\t\tS\n"},
    };
    const TablePlan typed = TablePlan::samples({{"v", SampleKind::Float32}, {"g", SampleKind::Int16}});
    for (const auto& c : cases) {
        const std::string text = header + c.rows;
        for (const TablePlan& plan : {typed, TablePlan::all_text()}) {
            const auto whole = read_text_in_two(text, plan, 0);
            for (std::size_t start = header.size(); start < text.size(); start = text.find('\n', start) + 1) {
                EXPECT_EQ(test::reading_difference(read_text_in_two(text, plan, start), whole), "")
                    << c.what << ", the later part from byte " << start;
                if (text.find('\n', start) == std::string::npos) {
                    break;
                }
            }
        }
    }
}

// A file large enough to be read in two parts at once gives what its text gives read in one part, with long lines and
// failures on either side of its middle.
TEST(ReadInTwo, AFileGivesWhatItsTextGives) {
    const std::string header = "totalSteps\tcar\tv\tutcSystemTime\tg\tstage\r\n";
    std::string rows;
    for (int row = 0; row < 250'000; ++row) {
        rows += std::to_string(row) + "\t\u0160koda\t" + std::to_string(row % 977) + ".25\t" + std::to_string(row) +
                "\t" + std::to_string(row % 300) + "\tS\r\n";
    }
    const std::string long_line = "7\tA\t1\t" + std::string(3U << 20, 't') + "\t2\tS\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"long lines in both parts and a cut last line", header + long_line + rows + long_line + rows + "9\tA\t1\tt\t"},
        {"a bad cell in the first part, a byte that is not UTF-8 in the later",
         header + "1\tA\tx\tt\t1\tS\n" + rows + rows + "2\t\xFF\n"},
        {"a row of too many cells in the later part", header + rows + rows + "1\tA\t1\tt\t1\tS\t9\n" + rows},
    };
    test::TempDir dir;
    const TablePlan typed = TablePlan::samples({{"v", SampleKind::Float32}, {"g", SampleKind::Int16}});
    for (const auto& c : cases) {
        test::write_file(dir / "t.tsv", c.text);
        for (const TablePlan& plan : {typed, TablePlan::all_text()}) {
            EXPECT_EQ(test::reading_difference(read_table(dir / "t.tsv", plan), read_text_in_two(c.text, plan, 0)), "")
                << c.what;
        }
    }
}

}  // namespace
}  // namespace kestravel
