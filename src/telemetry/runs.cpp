#include "telemetry/runs.hpp"

#include "motec/samples.hpp"

namespace kestravel {
namespace {

// Returns the first cell of a text column cut to 64 bytes, `fallback` without such a column; fails when the column has
// no cell.
Result<std::string> first_cell(const TelemetryTable& table, std::string_view name, std::string_view fallback) {
    const auto index = table.find_column(name);
    if (!index) {
        return std::string(fallback);
    }
    const auto& cells = std::get<TextCells>(*table.column(*index));
    if (cells.size() == 0) {
        return fail_at(messages::empty_column, FailurePlace{.column = std::string(name)});
    }
    return std::string(cells.cell(0).substr(0, RUN_TEXT_LIMIT));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

// Fills the run's timestamp, date (day/month/year) and time; fails at `line` when the timestamp is malformed.
Result<void> stamp_run(RunInfo& run, std::string_view timestamp, std::uint64_t line) {
    const auto pieces = split(timestamp, ' ');
    const bool dated = pieces.size() >= 2 && split(pieces[0], '-').size() >= 3;
    if (!dated) {
        return fail_at(messages::bad_timestamp, place_of_cell(line, columns::timestamp, timestamp));
    }
    const auto date = split(pieces[0], '-');
    run.timestamp = timestamp;
    run.date = std::string(date[2]) + "/" + std::string(date[1]) + "/" + std::string(date[0]);
    run.time = pieces[1];
    return {};
}

// Returns the step counter's column; fails without one, when it is empty, when a cell does not parse, or when the first
// step is 0.
Result<const StepCells*> step_cells(const TelemetryTable& table) {
    const auto index = table.find_column(columns::steps);
    if (!index) {
        return fail_at(messages::no_steps_column, FailurePlace{.line = 1});
    }
    const auto& steps = std::get<StepCells>(*table.column(*index));
    if (steps.size() == 0) {
        return fail_at(messages::empty_column, FailurePlace{.column = std::string(columns::steps)});
    }
    if (steps.first_bad != NO_ROW) {
        return fail_at(messages::parse_steps, table.lines.bad_cell(*index, columns::steps));
    }
    if (steps.values.front() == 0) {
        return fail_at(messages::zero_first_step,
                       FailurePlace{.line = table.lines.line_of_row(0), .column = std::string(columns::steps)});
    }
    return &steps;
}

// Returns the timestamp of the run over `range`, the first of its cells in the "utcSystemTime" column at `index`, or
// the epoch without that column; fails when the column ends inside the run.
Result<std::string_view> run_timestamp(const TelemetryTable& table, std::optional<std::size_t> index, RowRange range) {
    if (!index) {
        return std::string_view("1970-01-01 00:00:00");
    }
    const auto& timestamps = std::get<TextCells>(*table.column(*index));
    if (timestamps.size() < range.end) {
        return fail_at(messages::short_column, table.lines.short_column(*index, columns::timestamp));
    }
    return timestamps.cell(range.first);
}

}  // namespace

Reading RunLimit::choose(std::uint64_t channels, std::uint64_t row_bytes, std::uint64_t most_rows) noexcept {
    // A run with more rows than this is certain to fail its encoding, whatever follows it: its log's headers and
    // samples would pass the limit.
    const std::uint64_t headers = log_bytes(channels, 0);
    const std::uint64_t most_run_rows = headers > most_log_bytes_ ? 0
                                        : row_bytes == 0          ? NO_ROW
                                                                  : (most_log_bytes_ - headers) / row_bytes;
    // Following the runs costs a little per row, so only a text whose bytes allow such a run follows them: past about
    // 1.5 GB for a stage like the generated one.
    if (most_run_rows < most_rows) {
        most_run_rows_ = most_run_rows;
        // Only the step counter is read this time, and only its last value kept: a run that passes the limit then
        // fails holding no column, not the 4 GiB of samples it would otherwise hold by then.
        reading_ = runs_fit_ ? Reading::Samples : Reading::Runs;
    }
    return reading_;
}

std::vector<RowRange> find_runs(std::span<const std::uint64_t> steps) {
    std::vector<RowRange> runs;
    std::uint64_t previous = 0;
    for (std::uint64_t row = 0; row < steps.size(); ++row) {
        if (row == 0 || steps[row] < previous) {
            if (!runs.empty()) {
                runs.back().end = row;
            }
            runs.push_back({row, row});
        }
        previous = steps[row];
    }
    if (!runs.empty()) {
        runs.back().end = steps.size();
    }
    return runs;
}

Result<std::vector<RunInfo>> describe_runs(const TelemetryTable& table) {
    auto car = first_cell(table, columns::car, "Unknown car");
    if (!car) {
        return std::unexpected(std::move(car.error()));
    }
    auto stage = first_cell(table, columns::stage, "Unknown stage");
    if (!stage) {
        return std::unexpected(std::move(stage.error()));
    }
    auto steps_column = step_cells(table);
    if (!steps_column) {
        return std::unexpected(std::move(steps_column.error()));
    }
    const StepCells& steps = **steps_column;
    const std::uint64_t first_step = steps.values.front();
    const auto sample_rate = static_cast<std::uint16_t>(first_step <= 720 ? 720 / first_step : 0);

    const auto timestamp_index = table.find_column(columns::timestamp);

    std::vector<RunInfo> runs;
    for (const RowRange& range : find_runs(steps.values)) {
        RunInfo run;
        run.number = runs.size() + 1;
        run.first_row = range.first;
        run.end_row = range.end;
        run.car = *car;
        run.stage = *stage;
        run.sample_rate = sample_rate;
        auto timestamp = run_timestamp(table, timestamp_index, range);
        if (!timestamp) {
            return std::unexpected(std::move(timestamp.error()));
        }
        if (auto stamped = stamp_run(run, *timestamp, table.lines.line_of_row(range.first)); !stamped) {
            return std::unexpected(std::move(stamped.error()));
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace kestravel
