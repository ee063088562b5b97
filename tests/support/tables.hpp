#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "cells.hpp"
#include "telemetry/table.hpp"

namespace kestravel::test {

// Returns how kept column `a` differs from `b`, or an empty text.
inline std::string column_difference(const Column& a, const Column& b) {
    if (a.index() != b.index()) {
        return "kept otherwise";
    }
    if (const auto* texts = std::get_if<TextCells>(&a)) {
        const auto& other = std::get<TextCells>(b);
        if (texts->size() != other.size() || texts->first_only != other.first_only) {
            return "another number of cells";
        }
        for (std::uint64_t row = 0;
             row < (texts->first_only ? std::min<std::uint64_t>(texts->size(), 1) : texts->size()); ++row) {
            if (texts->cell(row) != other.cell(row)) {
                return "cell " + std::to_string(row) + " differs";
            }
        }
        return {};
    }
    if (const auto* steps = std::get_if<StepCells>(&a)) {
        const auto& other = std::get<StepCells>(b);
        return std::ranges::equal(steps->values, other.values) && steps->first_bad == other.first_bad ? std::string()
                                                                                                      : "other steps";
    }
    const auto& samples = std::get<SampleCells>(a);
    const auto& other = std::get<SampleCells>(b);
    return samples.kind == other.kind && samples.size() == other.size() && samples.first_bad == other.first_bad &&
                   joined(samples.rows(0, samples.size())) == joined(other.rows(0, other.size()))
               ? std::string()
               : "other samples";
}

// Returns how table `a` differs from `b` in what any later step can ask of it (names, kept columns, where rows and
// failures stand), or an empty text.
inline std::string table_difference(const TelemetryTable& a, const TelemetryTable& b) {
    if (names_of(a.names) != names_of(b.names) || a.kept.size() != b.kept.size()) {
        return "other names or kept columns";
    }
    std::uint64_t rows = 0;
    for (std::size_t k = 0; k < a.kept.size(); ++k) {
        const auto& [position, column] = a.kept[k];
        const std::string name(a.names[position]);
        if (position != b.kept[k].first) {
            return "other kept columns";
        }
        if (std::string difference = column_difference(column, b.kept[k].second); !difference.empty()) {
            return "column " + name + ": " + difference;
        }
        if (a.lines.bad_cell(position, name) != b.lines.bad_cell(position, name) ||
            a.lines.short_column(position, name) != b.lines.short_column(position, name)) {
            return "column " + name + " fails at another place";
        }
        rows = std::max(rows, std::visit([](const auto& cells) { return cells.size(); }, column));
    }
    for (std::uint64_t row = 0; row <= rows; ++row) {
        if (a.lines.line_of_row(row) != b.lines.line_of_row(row)) {
            return "row " + std::to_string(row) + " stands on another line";
        }
    }
    return a.lines.cut_line() == b.lines.cut_line() ? std::string() : "another cut line";
}

// Returns how reading `a` differs from `b`: a failure, with its place, or the table; or an empty text.
inline std::string reading_difference(const Result<TelemetryTable>& a, const Result<TelemetryTable>& b) {
    if (a.has_value() != b.has_value()) {
        return a ? "a table where the other failed: " + b.error().message
                 : "a failure where the other gave a table: " + a.error().message;
    }
    if (!a) {
        return a.error() == b.error() ? std::string() : "another failure or place: " + a.error().message;
    }
    return table_difference(*a, *b);
}

}  // namespace kestravel::test
