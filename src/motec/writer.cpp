#include "motec/writer.hpp"

#include <cstring>
#include <span>
#include <string_view>

#include "motec/layout.hpp"

namespace kestravel {
namespace {

// Serialises records into a span of exactly the record's size.
class RecordWriter {
public:
    // `name` says which record it is in a fatal stop's message.
    RecordWriter(std::span<std::byte> record, std::string_view name) : record_(record), name_(name) {}

    void u16(std::size_t offset, std::uint16_t value) { put(offset, &value, sizeof value); }
    void u32(std::size_t offset, std::uint32_t value) { put(offset, &value, sizeof value); }

    template <std::size_t Width>
    void text(ld::TextField field, const std::array<char, Width>& value) {
        static_assert(Width > 0);
        // A field narrower than its value would silently lose bytes: that is a layout bug.
        if (field.width != Width) {
            fatal_stop(ld::size_mismatch("A text field's value", field.width, Width).text.data());
        }
        put(field.offset, value.data(), Width);
    }

private:
    void put(std::size_t offset, const void* bytes, std::size_t size) {
        // Every record is serialised into a span of its fixed size; writing past it is a broken layout, never a
        // property of the input.
        if (offset + size > record_.size()) {
            fatal_stop(ld::size_mismatch(name_, record_.size(), offset + size).text.data());
        }
        std::memcpy(record_.data() + offset, bytes, size);
    }

    std::span<std::byte> record_;
    std::string_view name_;
};

void write_log_header(std::span<std::byte> image, const LogFile& log) {
    RecordWriter r(image.subspan(ld::LOG_HEADER_OFFSET, ld::LOG_HEADER_SIZE), "The serialised LogHeader");
    r.u32(ld::header::MARKER, ld::header::MARKER_VALUE);
    r.u32(ld::header::FIRST_CHANNEL, log.first_channel_offset);
    r.u32(ld::header::FIRST_DATA, log.first_data_offset);
    r.u32(ld::header::DETAILS, log.details_offset);
    r.u32(ld::header::DEVICE_WORD_A, ld::header::DEVICE_WORD_A_VALUE);
    r.u32(ld::header::DEVICE_WORD_B, ld::header::DEVICE_WORD_B_VALUE);
    r.text(ld::header::DEVICE_TYPE, fixed_text<8>("ADL"));
    r.u16(ld::header::DEVICE_VERSION, ld::header::DEVICE_VERSION_VALUE);
    r.u16(ld::header::DEVICE_WORD_C, ld::header::DEVICE_WORD_C_VALUE);
    r.u32(ld::header::CHANNEL_COUNT, log.channel_count);
    r.text(ld::header::DATE, log.date);
    r.text(ld::header::TIME, log.time);
    r.text(ld::header::DRIVER, log.driver);
    r.text(ld::header::CAR, log.car);
    r.text(ld::header::STAGE, log.stage);
    r.u32(ld::header::PRO_MARKER, ld::header::PRO_MARKER_VALUE);
}

void write_log_details(std::span<std::byte> image, const LogFile& log) {
    RecordWriter r(image.subspan(ld::DETAILS_OFFSET, ld::LOG_DETAILS_SIZE), "The serialised LogDetails");
    r.text(ld::details::LABEL, log.label);
    r.text(ld::details::TIMESTAMP, log.timestamp);
}

void write_channel_header(std::span<std::byte> image, std::uint32_t at, const LogChannel& channel) {
    RecordWriter r(image.subspan(at, ld::CHANNEL_HEADER_SIZE), "The serialised ChannelHeader");
    r.u32(ld::channel::PREV, channel.prev_offset);
    r.u32(ld::channel::NEXT, channel.next_offset);
    r.u32(ld::channel::DATA, channel.data_offset);
    r.u32(ld::channel::SAMPLE_COUNT, channel.sample_count);
    r.u16(ld::channel::FIXED_ONE, 1);
    r.u16(ld::channel::TYPE_CODE, channel.type_code);
    r.u16(ld::channel::SAMPLE_SIZE, channel.sample_size);
    r.u16(ld::channel::SAMPLE_RATE, channel.sample_rate);
    for (std::size_t i = 0; i < 4; ++i) {
        r.u16(ld::channel::SCALING + 2 * i, ld::channel::SCALING_VALUES[i]);
    }
    r.text(ld::channel::NAME, channel.name);
    r.text(ld::channel::SHORT_NAME, channel.short_name);
    r.text(ld::channel::UNIT, channel.unit);
}

}  // namespace

LogFile new_log(const RunInfo& run) {
    LogFile log;
    log.driver = fixed_text<64>("RSF driver");
    log.label = fixed_text<64>("RBR");
    log.details_offset = ld::DETAILS_OFFSET;
    log.car = fixed_text<64>(run.car);
    log.stage = fixed_text<64>(run.stage);
    log.date = fixed_text<16>(run.date);
    log.time = fixed_text<16>(run.time);
    log.timestamp = fixed_text<64>(run.timestamp);
    log.sample_rate = run.sample_rate;
    return log;
}

void add_channel(LogFile& log, LogChannel channel) {
    if (log.first_channel_offset == 0) {
        log.first_channel_offset = ld::FIRST_CHANNEL_OFFSET;
    }
    log.channels.push_back(std::move(channel));
    log.channel_count = static_cast<std::uint32_t>(log.channels.size());
    log.first_data_offset =
        static_cast<std::uint32_t>(ld::CHANNEL_HEADER_SIZE * log.channel_count) + log.first_channel_offset;
}

std::vector<std::span<const std::byte>> LogImage::pieces() const {
    std::vector<std::span<const std::byte>> all{head};
    all.insert(all.end(), blocks.begin(), blocks.end());
    return all;
}

std::vector<std::byte> LogImage::bytes() const {
    std::vector<std::byte> all;
    for (const auto piece : pieces()) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

Result<LogImage> encode(LogFile& log) {
    if (log.channels.empty()) {
        return fail(messages::no_channels);
    }
    std::uint64_t sample_bytes = 0;
    for (const LogChannel& channel : log.channels) {
        sample_bytes += channel.samples.size();
    }
    if (log_bytes(log.channels.size(), sample_bytes) > MOST_LOG_BYTES) {
        return fail(messages::log_too_large);
    }

    LogImage result;
    std::vector<std::byte>& image = result.head;
    image.resize(std::size_t{log.first_data_offset});
    write_log_header(image, log);
    write_log_details(image, log);

    std::uint32_t header_at = ld::FIRST_CHANNEL_OFFSET;
    std::uint32_t previous_at = 0;
    std::uint32_t data_at = log.first_data_offset;
    for (std::size_t k = 0; k < log.channels.size(); ++k) {
        LogChannel& channel = log.channels[k];
        const bool last = k + 1 == log.channels.size();
        channel.prev_offset = previous_at;
        channel.next_offset = last ? 0 : header_at + static_cast<std::uint32_t>(ld::CHANNEL_HEADER_SIZE);
        channel.data_offset = data_at;
        write_channel_header(image, header_at, channel);
        result.blocks.push_back(channel.samples);
        data_at += static_cast<std::uint32_t>(channel.samples.size());
        previous_at = header_at;
        header_at += static_cast<std::uint32_t>(ld::CHANNEL_HEADER_SIZE);
    }
    return result;
}

}  // namespace kestravel
