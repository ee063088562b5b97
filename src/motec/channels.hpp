#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "motec/samples.hpp"
#include "telemetry/error.hpp"
#include "telemetry/runs.hpp"
#include "telemetry/table.hpp"

namespace kestravel {

// Returns `text` cut to `Width` bytes and zero-padded, with no terminator when full.
template <std::size_t Width>
constexpr std::array<char, Width> fixed_text(std::string_view text) noexcept {
    std::array<char, Width> field{};
    for (std::size_t i = 0; i < Width && i < text.size(); ++i) {
        field[i] = text[i];
    }
    return field;
}

// One channel as the log stores it. The offsets are set when the log is encoded. The samples are the little-endian
// sample bytes of the run's rows, viewed in the table that the run came from, which outlives the log.
struct LogChannel {
    std::uint32_t prev_offset = 0;
    std::uint32_t next_offset = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t sample_count = 0;
    std::uint16_t type_code = 0;
    std::uint16_t sample_size = 0;
    std::uint16_t sample_rate = 0;
    std::array<char, 32> name{};
    std::array<char, 8> short_name{};
    std::array<char, 12> unit{};
    std::span<const std::byte> samples;
};

// Returns the channel for `sample_count` samples of `kind` stored in `samples` (sample_count * sample size bytes) at
// `sample_rate`; never fails.
LogChannel make_channel(std::string_view name, std::string_view unit, SampleKind kind,
                        std::span<const std::byte> samples, std::uint16_t sample_rate);

// Returns one channel per catalogue column the table has, in catalogue order, holding the run's rows; fails with the
// parse message of the first column (in catalogue order) with a cell that does not parse, or when a column ends before
// the run does. Runs are built in file order and a conversion stops at its first failing run, so a bad cell of an
// earlier run fails this one too.
Result<std::vector<LogChannel>> build_channels(const TelemetryTable& table, const RunInfo& run);

// Returns the plan that reads every catalogue column into samples of its kind.
TablePlan conversion_plan();

}  // namespace kestravel
