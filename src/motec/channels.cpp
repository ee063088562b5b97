#include "motec/channels.hpp"

#include "motec/catalogue.hpp"

namespace kestravel {

LogChannel make_channel(std::string_view name, std::string_view unit, SampleKind kind,
                        std::span<const std::byte> samples, std::uint16_t sample_rate) {
    LogChannel channel;
    channel.type_code = type_code(kind);
    channel.sample_size = sample_size(kind);
    channel.sample_count = static_cast<std::uint32_t>(samples.size() / channel.sample_size);
    channel.sample_rate = sample_rate;
    channel.name = fixed_text<32>(name);
    channel.short_name = fixed_text<8>(name);
    channel.unit = fixed_text<12>(unit);
    channel.samples = samples;
    return channel;
}

Result<std::vector<LogChannel>> build_channels(const TelemetryTable& table, const RunInfo& run) {
    std::vector<LogChannel> channels;
    for (const ChannelSpec& spec : CHANNEL_CATALOGUE) {
        const auto index = table.find_column(spec.column);
        if (!index) {
            continue;
        }
        const Column* column = table.column(*index);
        const auto* cells = column != nullptr ? std::get_if<SampleCells>(column) : nullptr;
        if (cells == nullptr || cells->kind != spec.kind) {
            return fail(messages::internal);  // the table was read with another plan
        }
        if (cells->size() < run.end_row) {
            return fail_at(messages::short_column, table.lines.short_column(*index, spec.column));
        }
        if (cells->first_bad < run.end_row) {
            return fail_at(cells->failure_message(), table.lines.bad_cell(*index, spec.column));
        }
        channels.push_back(
            make_channel(spec.column, spec.unit, spec.kind, cells->rows(run.first_row, run.end_row), run.sample_rate));
    }
    return channels;
}

TablePlan conversion_plan() {
    std::unordered_map<std::string_view, SampleKind> kinds;
    for (const ChannelSpec& spec : CHANNEL_CATALOGUE) {
        kinds.emplace(spec.column, spec.kind);
    }
    return TablePlan::samples(std::move(kinds));
}

}  // namespace kestravel
