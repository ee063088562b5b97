#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "telemetry/error.hpp"
#include "telemetry/table.hpp"

namespace kestravel {

// One run of a telemetry file: its rows [first_row, end_row) and what the log header says of it.
struct RunInfo {
    std::uint64_t number = 0;
    std::uint64_t first_row = 0;
    std::uint64_t end_row = 0;
    std::string car;
    std::string stage;
    std::string timestamp;
    std::string date;
    std::string time;
    std::uint16_t sample_rate = 0;

    friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

// A row range [first, end).
struct RowRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;

    friend bool operator==(const RowRange&, const RowRange&) = default;
};

inline constexpr std::size_t RUN_TEXT_LIMIT = 64;

// Returns the runs of `steps` in file order: a value below the one before it starts a new run. Returns no run for no
// values.
std::vector<RowRange> find_runs(std::span<const std::uint64_t> steps);

// Returns one RunInfo per run of the table, in file order, never empty; fails with "Could not find totalSteps column",
// "Parse total steps", or its own messages for a run column without cells, a first step value of 0, a malformed
// "utcSystemTime" or a "utcSystemTime" column that ends inside a run.
Result<std::vector<RunInfo>> describe_runs(const TelemetryTable& table);

}  // namespace kestravel
