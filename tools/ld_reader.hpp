#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A reader of MoTeC .ld images that shares no code with the writer, so that a layout mistake on either side shows up as
// a disagreement between the two.
namespace kestravel::ldread {

// Decoded samples of one channel; monostate when the block is out of bounds or its type is unknown.
using Samples = std::variant<std::monostate, std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<float>>;

// The fixed file header; the fixed_N members keep the words whose only job is to hold a constant.
struct LdHeader {
    std::uint32_t fixed_0 = 0;
    std::uint32_t fixed_4 = 0;
    std::uint32_t first_channel_offset = 0;
    std::uint32_t first_data_offset = 0;
    std::uint32_t details_offset = 0;
    std::uint32_t fixed_66 = 0;
    std::uint32_t fixed_70 = 0;
    std::string fixed_74;
    std::uint16_t fixed_82 = 0;
    std::uint16_t fixed_84 = 0;
    std::uint32_t channel_count = 0;
    std::uint32_t fixed_90 = 0;
    std::string date;
    std::string time;
    std::string driver;
    std::string car;
    std::string stage;
    std::uint32_t fixed_1502 = 0;
};

// The record that details_offset names.
struct LdDetails {
    std::string label;
    std::string timestamp;
};

// One channel header as found while walking the chain, with its decoded samples.
struct LdChannel {
    std::uint32_t header_offset = 0;
    std::uint32_t prev_offset = 0;
    std::uint32_t next_offset = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t sample_count = 0;
    std::uint16_t fixed_16 = 0;
    std::uint16_t type_code = 0;
    std::uint16_t sample_size = 0;
    std::uint16_t sample_rate = 0;
    std::array<std::uint16_t, 4> fixed_24{};
    std::string name;
    std::string short_name;
    std::string unit;
    Samples samples;
};

// Everything that could be read from one image; parts past the first fatal problem stay default.
struct LdFile {
    std::uint64_t file_size = 0;
    LdHeader header;
    LdDetails details;
    std::vector<LdChannel> channels;
};

// The parsed image together with every way in which it departs from the layout.
struct LdRead {
    LdFile file;
    std::vector<std::string> problems;

    // Returns true when no problem was found.
    [[nodiscard]] bool sound() const { return problems.empty(); }
};

// Returns what the image holds and a readable problem for every departure from the layout; never reads outside the
// span.
[[nodiscard]] LdRead read_ld(std::span<const std::byte> bytes);

// Returns read_ld of the whole file, or a message when the file cannot be opened or read.
[[nodiscard]] std::expected<LdRead, std::string> read_ld_file(const std::filesystem::path& path);

// Returns the text in double quotes with quotes, backslashes and control bytes escaped, so it stays on one line.
[[nodiscard]] std::string quoted(std::string_view text);

// Returns the shortest decimal text that reads back as exactly this float.
[[nodiscard]] std::string format_float(float value);

}  // namespace kestravel::ldread
