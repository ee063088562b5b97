#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "motec/catalogue.hpp"
#include "motec/channels.hpp"
#include "support/telemetry_text.hpp"
#include "telemetry/cells.hpp"

namespace kestravel {
namespace {

std::string text_of(std::span<const char> field) {
    return std::string(field.begin(), std::find(field.begin(), field.end(), '\0'));
}

// Returns the place of the row for `column` in the catalogue, or its size when there is none.
std::size_t row_of(std::string_view column) {
    return static_cast<std::size_t>(std::ranges::find(CHANNEL_CATALOGUE, column, &ChannelSpec::column) -
                                    CHANNEL_CATALOGUE.begin());
}

// Rows are found by name, not by place, so that a channel added anywhere leaves these cases standing.
TEST(Catalogue, RowsHaveTheirKindsAndUnits) {
    const ChannelSpec rows[] = {
        {SampleKind::Float32, "", "progress"},
        {SampleKind::Int16, "", "gear"},
        {SampleKind::Float32, "m/s", "vecRelativeAngularVelocity.x"},  // the game's unit, not rad/s
        {SampleKind::Float32, "m/s/s", "vecRelativeAngularAcceleration.z"},
        {SampleKind::Float32, "rad/s/s", "vecAvgAngularAccelerationCar.z"},
        {SampleKind::Float32, "K", "radiatorCoolantHeatState.temperature"},
        {SampleKind::Int32, "K", "LF.brakeDiskLayerTemp"},
        {SampleKind::Int32, "", "RF.currentTyreSegment"},
        {SampleKind::Int32, "", "LB.helperSpringActive"},
        {SampleKind::Float32, "K", "RB.segmentData[7].temperature"},
        {SampleKind::Float32, "%", "RB.wear[7]"},
    };
    for (const ChannelSpec& expected : rows) {
        const std::size_t row = row_of(expected.column);
        ASSERT_LT(row, CHANNEL_CATALOGUE.size()) << expected.column;
        EXPECT_EQ(CHANNEL_CATALOGUE[row].kind, expected.kind) << expected.column;
        EXPECT_EQ(CHANNEL_CATALOGUE[row].unit, expected.unit) << expected.column;
    }
}

TEST(Catalogue, KeepsItsOrderAndUniqueNames) {
    const std::string_view in_order[] = {
        "progress", "raceTime", "speed", "gear", "vecAvgAngularAccelerationCar.z", "LF.brakeDiskLayerTemp"};
    for (std::size_t i = 1; i < std::size(in_order); ++i) {
        EXPECT_LT(row_of(in_order[i - 1]), row_of(in_order[i])) << in_order[i - 1] << " before " << in_order[i];
    }
    EXPECT_EQ(row_of("progress"), 0U);
    std::vector<std::string_view> names;
    for (const ChannelSpec& spec : CHANNEL_CATALOGUE) {
        names.push_back(spec.column);
    }
    std::ranges::sort(names);
    EXPECT_EQ(std::ranges::adjacent_find(names), names.end()) << "column names must be unique";
}

// The wheels end the catalogue: LF, RF, LB, RB, each one block of rows, the same names, kinds and units in the same
// order under its own prefix.
TEST(Catalogue, EndsWithOneIdenticalBlockPerWheel) {
    const std::string_view wheels[] = {"LF.", "RF.", "LB.", "RB."};
    const std::size_t first = row_of("LF.brakeDiskLayerTemp");
    ASSERT_LT(first, CHANNEL_CATALOGUE.size());
    const std::size_t block = (CHANNEL_CATALOGUE.size() - first) / 4;
    ASSERT_EQ(first + 4 * block, CHANNEL_CATALOGUE.size());
    EXPECT_EQ(CHANNEL_CATALOGUE[first + block - 1].column, "LF.wear[7]");
    for (std::size_t w = 0; w < 4; ++w) {
        for (std::size_t j = 0; j < block; ++j) {
            const ChannelSpec& lf = CHANNEL_CATALOGUE[first + j];
            const ChannelSpec& row = CHANNEL_CATALOGUE[first + w * block + j];
            ASSERT_TRUE(row.column.starts_with(wheels[w])) << row.column;
            EXPECT_EQ(row.column.substr(3), lf.column.substr(3));
            EXPECT_EQ(row.kind, lf.kind) << row.column;
            EXPECT_EQ(row.unit, lf.unit) << row.column;
        }
    }
}

TEST(MakeChannel, CutsNamesToTheirFields) {
    const std::byte samples[8]{};
    const LogChannel radiator =
        make_channel("radiatorCoolantHeatState.temperature", "K", SampleKind::Float32, samples, 120);
    EXPECT_EQ(std::string(radiator.name.begin(), radiator.name.end()), "radiatorCoolantHeatState.tempera");
    EXPECT_EQ(std::string(radiator.short_name.begin(), radiator.short_name.end()), "radiator");
    EXPECT_EQ(text_of(radiator.unit), "K");
    EXPECT_EQ(radiator.sample_count, 2U);
    EXPECT_EQ(radiator.type_code, 7);
    EXPECT_EQ(radiator.sample_size, 4);
    EXPECT_EQ(radiator.sample_rate, 120);

    const LogChannel gear = make_channel("gear", "", SampleKind::Int16, samples, 0);
    EXPECT_EQ(gear.sample_count, 4U);
    EXPECT_EQ(gear.type_code, 3);
    EXPECT_EQ(text_of(gear.short_name), "gear");
    EXPECT_EQ(gear.short_name[4], '\0');
}

// A table with the channels of one of its runs, which view its samples.
struct TableChannels {
    std::unique_ptr<TelemetryTable> table;
    std::vector<LogChannel> channels;

    std::size_t size() const noexcept { return channels.size(); }
    const LogChannel& operator[](std::size_t i) const noexcept { return channels[i]; }
    auto begin() const noexcept { return channels.begin(); }
    auto end() const noexcept { return channels.end(); }
};

Result<TableChannels> channels_of(const std::string& text, std::size_t run_index = 0) {
    auto table = read_table_from_text(text, conversion_plan());
    if (!table) {
        return std::unexpected(table.error());
    }
    auto kept = std::make_unique<TelemetryTable>(std::move(*table));
    const auto runs = describe_runs(*kept);
    if (!runs) {
        return std::unexpected(runs.error());
    }
    auto channels = build_channels(*kept, (*runs)[run_index]);
    if (!channels) {
        return std::unexpected(channels.error());
    }
    return TableChannels{std::move(kept), std::move(*channels)};
}

TEST(BuildChannels, FollowsCatalogueOrderAndSkipsOtherColumns) {
    // Reverse catalogue order, a near miss in letter case, and columns no channel uses.
    const auto channels = channels_of(test::tsv({
        {"LF.brakeDiskTemp", "Speed", "speed", "car", "totalSteps", "gear", "progress", "utcSystemTime"},
        {"+350", "x", "12.5", "Fabia", "6", "-1", "0.5", "2024-05-01 10:00:00"},
        {"351", "x", "13", "Fabia", "12", "2", "0.6", "2024-05-01 10:00:01"},
    }));
    ASSERT_TRUE(channels.has_value()) << channels.error().message;
    std::vector<std::string> names;
    for (const LogChannel& channel : *channels) {
        names.push_back(text_of(channel.name));
        EXPECT_EQ(channel.sample_count, 2U);
        EXPECT_EQ(channel.sample_rate, 120);
    }
    ASSERT_EQ(names, (std::vector<std::string>{"progress", "speed", "gear", "LF.brakeDiskTemp"}));
    EXPECT_EQ(text_of((*channels)[1].unit), "km/h");
    std::int16_t gear = 0;
    std::memcpy(&gear, (*channels)[2].samples.data(), 2);
    EXPECT_EQ(gear, -1);
    std::int32_t temperature = 0;
    std::memcpy(&temperature, (*channels)[3].samples.data(), 4);
    EXPECT_EQ(temperature, 350);
}

TEST(BuildChannels, TakesOnlyTheRunsRows) {
    const auto second = channels_of(test::tsv({{"totalSteps", "speed"}, {"6", "1"}, {"12", "2"}, {"6", "3"}}), 1);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1U);
    ASSERT_EQ((*second)[0].sample_count, 1U);
    float speed = 0;
    std::memcpy(&speed, (*second)[0].samples.data(), 4);
    EXPECT_EQ(speed, 3.0F);
}

TEST(BuildChannels, FailsWithTheFirstBadColumnsMessage) {
    // The failure of an integer column's cell is its kind's, as the catalogue gives it.
    const auto integer =
        std::ranges::find(CHANNEL_CATALOGUE, std::string_view("RB.helperSpringActive"), &ChannelSpec::column);
    ASSERT_NE(integer, CHANNEL_CATALOGUE.end());
    const char* const integer_message = parse_failure_message(integer->kind);
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"float then integer: catalogue order decides", "totalSteps\tgear\tspeed\n6\tx\tx\n", messages::parse_float},
        {"empty float cell", "speed\ttotalSteps\n\t6\n", messages::parse_float},
        {"a trailing empty cell is no cell", "totalSteps\tspeed\n6\t\n", messages::short_column},
        {"space before a float", "totalSteps\tspeed\n6\t 1.0\n", messages::parse_float},
        {"integer with a point", "totalSteps\tRB.helperSpringActive\n6\t1.0\n", integer_message},
        {"column ends inside the run", "totalSteps\tgear\tspeed\n6\t1\t1\n12\t1\n", messages::short_column},
    };
    for (const Case& c : cases) {
        const auto channels = channels_of(c.text);
        ASSERT_FALSE(channels.has_value()) << c.what;
        EXPECT_EQ(channels.error().message, c.message) << c.what;
    }
}

TEST(BuildChannels, IgnoresBadCellsPastTheLastStep) {
    // The steps column ends after one row; the speed column's second cell is never read.
    const auto channels = channels_of("speed\ttotalSteps\n1\t6\nbad\n");
    ASSERT_TRUE(channels.has_value()) << channels.error().message;
    EXPECT_EQ((*channels)[0].sample_count, 1U);
}

}  // namespace
}  // namespace kestravel
