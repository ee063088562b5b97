/*
 * Checks how a telemetry table is split into runs by its step counter and how each run is
 * described. The first test hands step values straight to find_runs, while the others write small
 * tab-separated texts and pass them through runs_of, which reads a table and describes its runs.
 * They pin down the row ranges, the fallbacks for absent columns, the sample rate, and the message
 * each malformed input ends with.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/telemetry_text.hpp"
#include "telemetry/runs.hpp"

namespace kestravel {
namespace {

// A failure to read the table is passed on as the error of the result, so a failing case may stem
// from either the reading or the describing.
Result<std::vector<RunInfo>> runs_of(const std::string& text) {
    const auto table = read_table_from_text(text, TablePlan::all_text());
    if (!table) {
        return std::unexpected(table.error());
    }
    return describe_runs(*table);
}

// Ranges are half-open row indices. In the first case the counter falls at row 3 (30 to 5) and at
// row 5 (15 to 3), giving 0-3, 3-5 and 5-6. Equal steps stay in one run, and no steps give no
// runs.
TEST(FindRuns, AFallStartsARun) {
    struct Case {
        std::vector<std::uint64_t> steps;
        std::vector<RowRange> runs;
    };
    const Case cases[] = {
        {{10, 20, 30, 5, 15, 3}, {{0, 3}, {3, 5}, {5, 6}}},
        {{6, 12, 12, 12, 18}, {{0, 5}}},
        {{6}, {{0, 1}}},
        {{0, 0, 0}, {{0, 3}}},
        {{9, 8, 7}, {{0, 1}, {1, 2}, {2, 3}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_runs(c.steps), c.runs);
    }
}

TEST(DescribeRuns, TakesCarStageAndTimesPerRun) {
    const std::string text = test::tsv({
        {"utcSystemTime", "car", "totalSteps", "stage"},
        {"2024-05-01 14:03:22.125", "Fabia", "6", "Sweet Lamb"},
        {"2024-05-01 14:03:22.133", "Other car", "12", "Other stage"},
        {"2024-05-02 09:00:00", "", "6", ""},
    });
    const auto runs = runs_of(text);
    // The streamed error() is evaluated only when the assertion fails, which matters because it
    // may not be called on a result that holds a value.
    ASSERT_TRUE(runs.has_value()) << runs.error().message;
    ASSERT_EQ(runs->size(), 2U);
    const RunInfo& first = (*runs)[0];
    EXPECT_EQ(first.number, 1U);
    EXPECT_EQ(first.first_row, 0U);
    EXPECT_EQ(first.end_row, 2U);
    EXPECT_EQ(first.car, "Fabia");
    EXPECT_EQ(first.stage, "Sweet Lamb");
    EXPECT_EQ(first.timestamp, "2024-05-01 14:03:22.125");
    EXPECT_EQ(first.date, "01/05/2024");
    EXPECT_EQ(first.time, "14:03:22.125");
    EXPECT_EQ(first.sample_rate, 120);
    // The steps 6, 12, 6 fall at row 2. That row supplies the date and time, but its car and stage
    // cells are empty, and the texts of the file's first row appear, not those of row 1.
    const RunInfo& second = (*runs)[1];
    EXPECT_EQ(second.number, 2U);
    EXPECT_EQ(second.first_row, 2U);
    EXPECT_EQ(second.end_row, 3U);
    EXPECT_EQ(second.car, "Fabia");
    EXPECT_EQ(second.stage, "Sweet Lamb");
    EXPECT_EQ(second.date, "02/05/2024");
    EXPECT_EQ(second.time, "09:00:00");
}

TEST(DescribeRuns, FallsBackWithoutTheOptionalColumns) {
    const auto runs = runs_of("totalSteps\n6\n12\n");
    ASSERT_TRUE(runs.has_value());
    ASSERT_EQ(runs->size(), 1U);
    EXPECT_EQ((*runs)[0].car, "Unknown car");
    EXPECT_EQ((*runs)[0].stage, "Unknown stage");
    EXPECT_EQ((*runs)[0].timestamp, "1970-01-01 00:00:00");
    EXPECT_EQ((*runs)[0].date, "01/01/1970");
    EXPECT_EQ((*runs)[0].time, "00:00:00");
}

// The rate is 720 divided by the first step, rounded down: 7 gives 102 and 721 gives 0. In the
// first case the second run starts at step 3, yet its rate stays 120 rather than 240.
TEST(DescribeRuns, SampleRateComesFromTheFilesFirstStep) {
    struct Case {
        const char* steps;
        std::uint16_t rate;
    };
    const Case cases[] = {{"6\n12\n3\n6", 120},       {"7", 102}, {"720", 1}, {"721", 0}, {"1", 720}, {"+6", 120},
                          {"18446744073709551615", 0}};
    for (const Case& c : cases) {
        const auto runs = runs_of(std::string("totalSteps\n") + c.steps + "\n");
        ASSERT_TRUE(runs.has_value()) << c.steps;
        for (const RunInfo& run : *runs) {
            EXPECT_EQ(run.sample_rate, c.rate) << c.steps;
        }
    }
}

// The 70-character car is cut to 64, and the date uses just the first three dash-separated pieces,
// so "-extra" is dropped.
TEST(DescribeRuns, CutsLongTextsAndSplitsOddTimestamps) {
    const std::string car(70, 'c');
    const auto runs =
        runs_of(test::tsv({{"car", "totalSteps", "utcSystemTime"}, {car, "6", "2024-05-01-extra  14:00 more"}}));
    ASSERT_TRUE(runs.has_value());
    EXPECT_EQ((*runs)[0].car, car.substr(0, 64));
    EXPECT_EQ((*runs)[0].date, "01/05/2024");
    EXPECT_EQ((*runs)[0].time, "");  // two spaces: the second piece is empty
}

TEST(DescribeRuns, FailsInAnOrderlyWay) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // An absent car, stage or timestamp column has a fallback, but a car or stage column that is
    // named and has no cells is an error. In the last case the run covers two rows and the
    // timestamp column holds one, so it fails although the run's first row has a timestamp.
    const Case cases[] = {
        {"no steps column", "car\tspeed\nx\t1\n", messages::no_steps_column},
        {"no names at all", "\n", messages::no_steps_column},
        {"steps column without cells", "totalSteps\tcar\n", messages::empty_column},
        {"car column without cells", "totalSteps\tcar\n6\n", messages::empty_column},
        {"stage column without cells", "totalSteps\tstage\n6\n", messages::empty_column},
        {"empty steps cell", "totalSteps\ta\n6\t1\n\t2\n", messages::parse_steps},
        {"steps with a leading space", "totalSteps\n 6\n", messages::parse_steps},
        {"steps with a point", "totalSteps\n6\n12.0\n", messages::parse_steps},
        {"negative steps", "totalSteps\n-6\n", messages::parse_steps},
        {"steps beyond 64 bits", "totalSteps\n18446744073709551616\n", messages::parse_steps},
        {"bad steps in a late row", "totalSteps\n6\n12\n1x\n", messages::parse_steps},
        {"first step of zero", "totalSteps\n0\n6\n", messages::zero_first_step},
        {"timestamp without a space", "totalSteps\tutcSystemTime\n6\t2024-05-01T14:00\n", messages::bad_timestamp},
        {"date with two pieces", "totalSteps\tutcSystemTime\n6\t2024-05 14:00\n", messages::bad_timestamp},
        {"timestamp column ends inside a run", "totalSteps\ta\tutcSystemTime\n6\t1\t2024-05-01 1\n12\n",
         messages::short_column},
    };
    for (const Case& c : cases) {
        const auto runs = runs_of(c.text);
        // Stops the whole test at the first case that unexpectedly succeeds, since error() below
        // needs a failed result.
        ASSERT_FALSE(runs.has_value()) << c.what;
        EXPECT_EQ(runs.error().message, c.message) << c.what;
        EXPECT_EQ(runs.error().error_kind, make_error_code(ConversionErrc::other)) << c.what;
    }
}

}  // namespace
}  // namespace kestravel
