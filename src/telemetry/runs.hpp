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

// What one reading of a text stores.
enum class Reading : std::uint8_t {
    // Every kept column.
    Samples,
    // The step counter's last value alone: the text is large enough for a run to pass what a log can hold, so the
    // runs are checked before any sample takes memory, and a second reading stores the samples once they fit.
    Runs,
};

// The run limit: follows the step counter through the rows and tells when a run has more rows than a log can hold.
class RunLimit {
public:
    // `most_log_bytes` bounds a log; unless `runs_fit` (a first reading found that they do), a text that could hold a
    // run past it is read for its runs alone.
    RunLimit(std::uint64_t most_log_bytes, bool runs_fit) noexcept
        : most_log_bytes_(most_log_bytes), runs_fit_(runs_fit) {}
    // Returns what this reading stores, for a log of `channels` channels taking `row_bytes` a row, out of a text that
    // can hold `most_rows` of them; from then on the limit follows the runs when one could pass it.
    Reading choose(std::uint64_t channels, std::uint64_t row_bytes, std::uint64_t most_rows) noexcept;
    // Returns what this reading stores, Reading::Samples until choose() says otherwise.
    Reading reading() const noexcept { return reading_; }
    // Returns whether the runs are followed.
    bool follows() const noexcept { return most_run_rows_ != NO_ROW; }
    // Returns whether the run of a row of step `step`, the run's next, still fits its log; never fails.
    bool fits(std::uint64_t step) noexcept {
        if (run_rows_ != 0 && step < last_step_) {
            run_rows_ = 0;  // a fall of the step counter starts a run
        }
        last_step_ = step;
        return ++run_rows_ <= most_run_rows_;
    }

private:
    std::uint64_t most_log_bytes_;
    bool runs_fit_;
    Reading reading_ = Reading::Samples;
    std::uint64_t most_run_rows_ = NO_ROW;
    std::uint64_t run_rows_ = 0;
    std::uint64_t last_step_ = 0;
};

// Returns one RunInfo per run of the table, in file order, never empty; fails with "Could not find totalSteps column",
// "Parse total steps", or its own messages for a run column without cells, a first step value of 0, a malformed
// "utcSystemTime" or a "utcSystemTime" column that ends inside a run.
Result<std::vector<RunInfo>> describe_runs(const TelemetryTable& table);

}  // namespace kestravel
