#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ld_reader.hpp"
#include "motec/catalogue.hpp"
#include "support/cells.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "telemetry/convert.hpp"
#include "telemetry/runs.hpp"

namespace kestravel {
namespace {

// Returns the raw little-endian bytes of the reader's samples.
std::vector<std::byte> raw_samples(const ldread::Samples& samples) {
    return std::visit(
        [](const auto& values) {
            std::vector<std::byte> bytes;
            if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
                bytes.resize(values.size() * sizeof(values[0]));
                std::memcpy(bytes.data(), values.data(), bytes.size());
            }
            return bytes;
        },
        samples);
}

std::vector<std::byte> expected_samples(SampleKind kind, const TextCells& cells, const RunInfo& run) {
    std::vector<std::byte> bytes;
    for (std::uint64_t row = run.first_row; row < run.end_row; ++row) {
        const auto sample = test::sample_bytes(kind, cells.cell(row));
        EXPECT_TRUE(sample.has_value()) << cells.cell(row);
        if (sample) {
            bytes.insert(bytes.end(), sample->begin(), sample->end());
        }
    }
    return bytes;
}

// Converts `input` and checks every written log, read back by the independent reader, against the telemetry text
// itself.
void check_round_trip(const std::filesystem::path& input) {
    ASSERT_TRUE(convert_file(input).has_value());
    const auto table = read_table(input, TablePlan::all_text());
    ASSERT_TRUE(table.has_value());
    const auto runs = describe_runs(*table);
    ASSERT_TRUE(runs.has_value());
    for (const RunInfo& run : *runs) {
        const auto path = output_path(input, run.number, runs->size());
        ASSERT_TRUE(path.has_value());
        const auto read = ldread::read_ld_file(*path);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(read->sound()) << read->problems.front();
        const ldread::LdFile& file = read->file;
        EXPECT_EQ(file.header.car, run.car);
        EXPECT_EQ(file.header.stage, run.stage);
        EXPECT_EQ(file.header.date, run.date);
        EXPECT_EQ(file.header.time, run.time.substr(0, 16));
        EXPECT_EQ(file.header.driver, "RSF driver");
        EXPECT_EQ(file.details.label, "RBR");
        EXPECT_EQ(file.details.timestamp, run.timestamp);

        std::size_t k = 0;
        for (const ChannelSpec& spec : CHANNEL_CATALOGUE) {
            const auto index = table->find_column(spec.column);
            if (!index) {
                continue;
            }
            ASSERT_LT(k, file.channels.size());
            const ldread::LdChannel& channel = file.channels[k++];
            EXPECT_EQ(channel.name, spec.column.substr(0, 32));
            EXPECT_EQ(channel.unit, spec.unit);
            EXPECT_EQ(channel.sample_rate, run.sample_rate);
            EXPECT_EQ(channel.sample_count, run.end_row - run.first_row);
            EXPECT_EQ(raw_samples(channel.samples),
                      expected_samples(spec.kind, std::get<TextCells>(*table->column(*index)), run))
                << spec.column;
        }
        EXPECT_EQ(k, file.channels.size());
    }
}

TEST(RoundTrip, TheBundledSample) {
    test::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(KESTRAVEL_SOURCE_DIR) / "samples" / "sample.tsv",
                               dir / "sample.tsv");
    check_round_trip(dir / "sample.tsv");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"sample.tsv", "sample.run1.ld", "sample.run2.ld"}));
}

TEST(RoundTrip, GeneratedRunsWithCrlfLineEnds) {
    test::TempDir dir;
    const auto generated = test::run_program(
        GEN_TELEMETRY_EXE,
        {"--rows", "3000", "--runs", "3", "--crlf", "--seed", "5", "--output", (dir / "gen.tsv").string()}, dir.path());
    ASSERT_EQ(generated.status, 0) << generated.err;
    check_round_trip(dir / "gen.tsv");
    EXPECT_EQ(dir.entries().size(), 4U);
}

TEST(LdDump, ShowsAConvertedFileAsSound) {
    test::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(KESTRAVEL_SOURCE_DIR) / "samples" / "sample.tsv", dir / "s.tsv");
    ASSERT_TRUE(convert_file(dir / "s.tsv").has_value());
    const auto dump = test::run_program(LD_DUMP_EXE, {"s.run2.ld", "--samples", "2"}, dir.path());
    EXPECT_EQ(dump.status, 0) << dump.out;
    EXPECT_NE(dump.out.find("name=\"speed\" short=\"speed\" unit=\"km/h\" type=7 size=4 rate=120"), std::string::npos)
        << dump.out;
    EXPECT_NE(dump.out.find("problems: 0"), std::string::npos);
}

}  // namespace
}  // namespace kestravel
