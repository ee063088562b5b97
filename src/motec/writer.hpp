#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "motec/channels.hpp"
#include "telemetry/error.hpp"
#include "telemetry/runs.hpp"

namespace kestravel {

// Everything one .ld file holds before it is encoded.
struct LogFile {
    std::vector<LogChannel> channels;
    std::array<char, 64> driver{};
    std::array<char, 64> car{};
    std::array<char, 64> stage{};
    std::array<char, 16> date{};
    std::array<char, 16> time{};
    std::array<char, 64> label{};
    std::array<char, 64> timestamp{};
    std::uint16_t sample_rate = 0;
    std::uint32_t first_channel_offset = 0;
    std::uint32_t first_data_offset = 0;
    std::uint32_t details_offset = 0;
    std::uint32_t channel_count = 0;
};

// Returns an empty log carrying the run's texts cut to their fields; never fails.
LogFile new_log(const RunInfo& run);

// Appends `channel` to `log` and updates its count and offsets; never fails.
void add_channel(LogFile& log, LogChannel channel);

// The bytes of one .ld file in order: the fixed records and channel headers, then each channel's data block. The blocks
// view the channels' samples, so a run's samples are never copied on their way to the file.
struct LogImage {
    std::vector<std::byte> head;
    std::vector<std::span<const std::byte>> blocks;

    // Returns the pieces in file order.
    std::vector<std::span<const std::byte>> pieces() const;
    // Returns the whole file as one buffer. The program writes the pieces instead; this is kept for the tests and the
    // fuzz checks, which read a log back whole, so that they join the pieces exactly as pieces() orders them.
    std::vector<std::byte> bytes() const;
};

// Returns the complete file image of `log`, setting each channel's links; fails for a log without channels and for one
// of 4 GiB or more.
Result<LogImage> encode(LogFile& log);

}  // namespace kestravel
