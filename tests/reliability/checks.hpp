#pragma once

// The properties that the fuzz targets check on every input, shared with the ordinary test that replays
// fuzz/regressions, so that a saved input fails there exactly as it failed under the fuzzer. The tests own them; the
// fuzz targets include them, and nothing here includes anything of fuzz/.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "../support/cells.hpp"
#include "ld_reader.hpp"
#include "motec/channels.hpp"
#include "motec/samples.hpp"
#include "motec/writer.hpp"
#include "reference.hpp"
#include "telemetry/cells.hpp"
#include "telemetry/runs.hpp"
#include "telemetry/table.hpp"

namespace kestravel::fuzz {

// Returns a float's bits for comparison, every NaN of a sign alike; never fails.
inline std::uint32_t float_key(float value) {
    return std::isnan(value) ? (std::signbit(value) ? 0xFFC00000U : 0x7FC00000U) : std::bit_cast<std::uint32_t>(value);
}

// Returns a value as comparable bits, every NaN of a sign alike.
template <typename Value>
std::uint64_t value_key(Value value) {
    if constexpr (std::is_same_v<Value, float>) {
        return float_key(value);
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// Returns how the cell grammar of `Value` reads the cell [first, last) of a buffer readable to `readable_end` otherwise
// than the slow exact reference reads it (`expected`), or an empty text.
template <typename Value>
std::string check_reading(const char* first, const char* last, const char* readable_end,
                          const std::optional<Value>& expected, const char* name) {
    Value value{};
    const bool read = read_cell(CellText{first, last, readable_end}, value);
    if (read != expected.has_value() || (read && value_key(value) != value_key(*expected))) {
        return std::string(name) + (last == readable_end ? " read alone" : " followed by its line") +
               " differs from the reference";
    }
    return {};
}

// Returns the first disagreement on the cell that `line` starts with: the cell grammar of a kind reading it, followed
// by the rest of the line or alone, otherwise than the slow exact reference; or an empty text.
inline std::string check_cell(std::string_view line) {
    const std::string_view cell = line.substr(0, std::min(line.find('\t'), line.size()));
    const std::optional<float> real = reference::float32(cell);
    const std::optional<std::int32_t> int32 = reference::int32(cell);
    const std::optional<std::int16_t> int16 = reference::int16(cell);
    const std::optional<std::uint64_t> steps = reference::steps(cell);

    // Followed by the rest of its line, then alone in a buffer of exactly its size.
    const auto alone = std::make_unique<char[]>(cell.size() + 1);
    std::copy(cell.begin(), cell.end(), alone.get());
    const struct {
        const char* begin;
        const char* end;
    } places[] = {{line.data(), line.data() + line.size()}, {alone.get(), alone.get() + cell.size()}};
    for (const auto& place : places) {
        const char* last = place.begin + cell.size();
        for (std::string problem : {check_reading(place.begin, last, place.end, real, "float32"),
                                    check_reading(place.begin, last, place.end, int32, "int32"),
                                    check_reading(place.begin, last, place.end, int16, "int16"),
                                    check_reading(place.begin, last, place.end, steps, "steps")}) {
            if (!problem.empty()) {
                return problem;
            }
        }
    }
    return {};
}

// Returns the first sample of `typed` (read in place within its row) that differs from the cell grammar's reading of
// its cell alone, kept as text in `texts`, or an empty text.
inline std::string check_samples_against_text(const TelemetryTable& typed, const TelemetryTable& texts) {
    for (const auto& [index, column] : typed.kept) {
        const auto* samples = std::get_if<SampleCells>(&column);
        if (samples == nullptr) {
            continue;
        }
        const std::string name(typed.names[index]);
        const Column* text_column = texts.column(index);
        const auto* cells = text_column != nullptr ? std::get_if<TextCells>(text_column) : nullptr;
        if (cells == nullptr || cells->size() != samples->size()) {
            return "a sample column has another length than its cells: " + name;
        }
        std::uint64_t first_bad = NO_ROW;
        for (std::uint64_t row = 0; row < cells->size(); ++row) {
            // The key of the cell read alone (0 when it does not read), and of the stored sample.
            const auto [parsed, expected, stored] =
                with_sample_type(samples->kind, [&]<typename Value>(std::type_identity<Value>) {
                    const std::optional<Value> alone = test::parse_cell<Value>(cells->cell(row));
                    Value kept{};
                    std::memcpy(&kept, samples->rows(row, row + 1).data(), sizeof kept);
                    return std::tuple(alone.has_value(), alone ? value_key(*alone) : 0, value_key(kept));
                });
            if (!parsed && first_bad == NO_ROW) {
                first_bad = row;
            }
            if (stored != expected) {
                return "row " + std::to_string(row) + " of " + name + " was stored otherwise than its cell reads alone";
            }
        }
        if (first_bad != samples->first_bad) {
            return "the first bad row of " + name + " is not the first cell that does not read alone";
        }
    }
    return {};
}

// Returns how an encoded log fails to read back, through the independent reader, as the channels it was made of, or an
// empty text.
inline std::string check_image(const LogImage& image, const std::vector<LogChannel>& channels) {
    const std::vector<std::byte> bytes = image.bytes();
    const ldread::LdRead read = ldread::read_ld(bytes);
    if (!read.sound()) {
        return "an encoded log does not read back soundly: " + read.problems.front();
    }
    if (read.file.channels.size() != channels.size()) {
        return "an encoded log reads back with another number of channels";
    }
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const auto& got = read.file.channels[k];
        std::span<const std::byte> samples;
        std::visit(
            [&](const auto& values) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
                    samples = std::as_bytes(std::span(values));
                }
            },
            got.samples);
        if (got.name != std::string_view(channels[k].name.data(), strnlen(channels[k].name.data(), 32)) ||
            samples.size() != channels[k].samples.size() ||
            !std::equal(samples.begin(), samples.end(), channels[k].samples.begin())) {
            return "channel " + std::to_string(k) + " of an encoded log reads back otherwise";
        }
    }
    return {};
}

// Returns the first misbehaviour of converting `text` in memory (a sample stored otherwise than its cell reads alone,
// runs that do not tile the rows, a log that does not read back as its channels), or an empty text; crashes, leaks and
// undefined behaviour on the way are the sanitizers' to catch.
inline std::string check_conversion(std::string_view text) {
    static const TablePlan plan = conversion_plan();
    const Result<TelemetryTable> table = read_table_from_text(text, plan);
    if (!table) {
        return {};
    }
    // A last line left out as cut short because its last cell, parsed, does not parse, is a cut that only the plan
    // sees: as text, the text without that line is its match.
    const std::string_view matched = table->lines.cut_line() != 0 ? text.substr(0, text.rfind('\n') + 1) : text;
    const Result<TelemetryTable> texts = read_table_from_text(matched, TablePlan::all_text());
    if (!texts || test::names_of(texts->names) != test::names_of(table->names)) {
        return "the text reads otherwise as text than with the conversion plan";
    }
    if (std::string problem = check_samples_against_text(*table, *texts); !problem.empty()) {
        return problem;
    }

    const Result<std::vector<RunInfo>> runs = describe_runs(*table);
    if (!runs) {
        return {};
    }
    const auto steps_index = table->find_column(columns::steps);
    const Column* steps = steps_index ? table->column(*steps_index) : nullptr;
    std::uint64_t next_row = 0;
    for (const RunInfo& run : *runs) {
        if (run.first_row != next_row || run.end_row <= run.first_row) {
            return "the runs do not tile the rows";
        }
        next_row = run.end_row;
    }
    if (runs->empty() || steps == nullptr || !std::holds_alternative<StepCells>(*steps) ||
        next_row != std::get<StepCells>(*steps).size()) {
        return "the runs do not cover every row";
    }
    for (const RunInfo& run : *runs) {
        Result<std::vector<LogChannel>> channels = build_channels(*table, run);
        if (!channels) {
            break;  // the conversion stops at its first failing run
        }
        LogFile log = new_log(run);
        for (const LogChannel& channel : *channels) {
            add_channel(log, channel);
        }
        const Result<LogImage> image = encode(log);
        if (!image) {
            if (channels->empty() && image.error().message == messages::no_channels) {
                break;
            }
            return "a log failed to encode: " + image.error().message;
        }
        if (std::string problem = check_image(*image, log.channels); !problem.empty()) {
            return problem;
        }
    }
    return {};
}

}  // namespace kestravel::fuzz
