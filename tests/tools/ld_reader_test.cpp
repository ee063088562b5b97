#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ld_reader.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace ld = kestravel::ldread;

// A file image filled by poking little-endian values at literal offsets, so no layout code is shared.
struct Image {
    std::vector<std::byte> bytes;

    explicit Image(std::size_t size) : bytes(size) {}

    void u8(std::size_t at, unsigned value) { bytes.at(at) = static_cast<std::byte>(value & 0xFFU); }
    void u16(std::size_t at, unsigned value) {
        u8(at, value);
        u8(at + 1, value >> 8U);
    }
    void u32(std::size_t at, std::uint32_t value) {
        u16(at, value & 0xFFFFU);
        u16(at + 2, value >> 16U);
    }
    void raw(std::size_t at, std::initializer_list<unsigned> values) {
        for (const unsigned v : values) {
            u8(at++, v);
        }
    }
    void f32(std::size_t at, float value) { u32(at, std::bit_cast<std::uint32_t>(value)); }
    void text(std::size_t at, std::string_view value) {
        for (const char c : value) {
            u8(at++, static_cast<unsigned char>(c));
        }
    }
};

// Fills the header and details records the way every sound file has them.
void fixed_records(Image& image, std::uint32_t first_data_offset, std::uint32_t channel_count) {
    image.raw(0, {0x40, 0, 0, 0});
    image.u32(8, 2916);
    image.u32(12, first_data_offset);
    image.u32(36, 1762);
    image.u32(66, 1000000);
    image.u32(70, 12007);
    image.raw(74, {0x41, 0x44, 0x4C});
    image.u16(82, 420);
    image.u16(84, 128);
    image.u32(86, channel_count);
    image.text(94, "01/05/2024");
    image.text(126, "12:34:56");
    image.text(158, "RSF driver");
    image.text(350, "Mlynky");
    image.raw(1502, {0x22, 0x08, 0xD2, 0x00});
    image.text(1762, "RBR");
    image.text(1762 + 64, "2024-05-01T12:34:56Z");
}

struct Header {
    std::uint32_t at, prev, next, data, count;
    unsigned type, size;
    std::string_view name, short_name, unit;
};

// Fills one channel header; the rate is 100 in every image.
void channel_header(Image& image, const Header& h) {
    image.u32(h.at, h.prev);
    image.u32(h.at + 4, h.next);
    image.u32(h.at + 8, h.data);
    image.u32(h.at + 12, h.count);
    image.u16(h.at + 16, 1);
    image.u16(h.at + 18, h.type);
    image.u16(h.at + 20, h.size);
    image.u16(h.at + 22, 100);
    image.u16(h.at + 26, 1);
    image.u16(h.at + 28, 1);
    image.text(h.at + 32, h.name);
    image.text(h.at + 64, h.short_name);
    image.text(h.at + 72, h.unit);
}

// One Float32 channel of 5 samples, with texts that fill their fields to the last byte.
Image one_channel() {
    Image image(3060);
    fixed_records(image, 3040, 1);
    image.text(222, std::string(60, 'c') + "abcd");
    channel_header(image, {2916, 0, 0, 3040, 5, 7, 4, "vecRelativeAngularAcceleration.x", "vecRelat", "rad/s^2 abcd"});
    const std::array<float, 5> values{0.0F, -1.5F, 0.1F, 3.0e38F, -0.0F};
    for (std::size_t i = 0; i < values.size(); ++i) {
        image.f32(3040 + 4 * i, values[i]);
    }
    return image;
}

// speed (Float32) and gear (Int16) with 3 samples each.
Image speed_and_gear() {
    Image image(3182);
    fixed_records(image, 3164, 2);
    image.text(222, "Skoda Fabia R5");
    channel_header(image, {2916, 0, 3040, 3164, 3, 7, 4, "speed", "speed", "km/h"});
    channel_header(image, {3040, 2916, 0, 3176, 3, 3, 2, "gear", "gear", ""});
    image.raw(3164, {0x00, 0x00, 0x80, 0x3F});
    image.f32(3168, 0.1F);
    image.f32(3172, -2.5F);
    image.raw(3176, {0xFF, 0xFF});
    image.u16(3178, 0);
    image.u16(3180, 6);
    return image;
}

ld::LdRead read(const Image& image) {
    return ld::read_ld(image.bytes);
}

// Returns the problems joined one per line, so a failing expectation shows them all.
std::string listing(const ld::LdRead& r) {
    std::string out;
    for (const std::string& p : r.problems) {
        out += p + '\n';
    }
    return out;
}

TEST(LdReaderExamples, OneFloatChannel) {
    const ld::LdRead r = read(one_channel());
    ASSERT_TRUE(r.sound()) << listing(r);
    const ld::LdHeader& h = r.file.header;
    EXPECT_EQ(r.file.file_size, 3060U);
    EXPECT_EQ(h.first_channel_offset, 2916U);
    EXPECT_EQ(h.first_data_offset, 3040U);
    EXPECT_EQ(h.details_offset, 1762U);
    EXPECT_EQ(h.channel_count, 1U);
    EXPECT_EQ(h.fixed_0, 64U);
    EXPECT_EQ(h.fixed_74, "ADL");
    EXPECT_EQ(h.fixed_82, 420U);
    EXPECT_EQ(h.fixed_84, 128U);
    EXPECT_EQ(h.fixed_66, 1000000U);
    EXPECT_EQ(h.fixed_70, 12007U);
    EXPECT_EQ(h.fixed_1502, 0x00D20822U);
    EXPECT_EQ(h.date, "01/05/2024");
    EXPECT_EQ(h.time, "12:34:56");
    EXPECT_EQ(h.driver, "RSF driver");
    EXPECT_EQ(h.car, std::string(60, 'c') + "abcd");
    EXPECT_EQ(h.stage, "Mlynky");
    EXPECT_EQ(r.file.details.label, "RBR");
    EXPECT_EQ(r.file.details.timestamp, "2024-05-01T12:34:56Z");

    ASSERT_EQ(r.file.channels.size(), 1U);
    const ld::LdChannel& c = r.file.channels[0];
    EXPECT_EQ(c.header_offset, 2916U);
    EXPECT_EQ(c.prev_offset, 0U);
    EXPECT_EQ(c.next_offset, 0U);
    EXPECT_EQ(c.data_offset, 3040U);
    EXPECT_EQ(c.sample_count, 5U);
    EXPECT_EQ(c.type_code, 7U);
    EXPECT_EQ(c.sample_size, 4U);
    EXPECT_EQ(c.sample_rate, 100U);
    EXPECT_EQ(c.fixed_16, 1U);
    EXPECT_EQ(c.fixed_24, (std::array<std::uint16_t, 4>{0, 1, 1, 0}));
    EXPECT_EQ(c.name, "vecRelativeAngularAcceleration.x");
    EXPECT_EQ(c.short_name, "vecRelat");
    EXPECT_EQ(c.unit, "rad/s^2 abcd");
    const auto& samples = std::get<std::vector<float>>(c.samples);
    ASSERT_EQ(samples.size(), 5U);
    EXPECT_EQ(samples[1], -1.5F);
    EXPECT_EQ(samples[2], 0.1F);
    EXPECT_EQ(samples[3], 3.0e38F);
    EXPECT_TRUE(std::signbit(samples[4]));
}

TEST(LdReaderExamples, SpeedAndGear) {
    const ld::LdRead r = read(speed_and_gear());
    ASSERT_TRUE(r.sound()) << listing(r);
    EXPECT_EQ(r.file.file_size, 3182U);
    EXPECT_EQ(r.file.header.first_data_offset, 3164U);
    EXPECT_EQ(r.file.header.channel_count, 2U);
    EXPECT_EQ(r.file.header.car, "Skoda Fabia R5");
    ASSERT_EQ(r.file.channels.size(), 2U);

    const ld::LdChannel& speed = r.file.channels[0];
    EXPECT_EQ(speed.header_offset, 2916U);
    EXPECT_EQ(speed.prev_offset, 0U);
    EXPECT_EQ(speed.next_offset, 3040U);
    EXPECT_EQ(speed.data_offset, 3164U);
    EXPECT_EQ(speed.name, "speed");
    EXPECT_EQ(speed.unit, "km/h");
    EXPECT_EQ(std::get<std::vector<float>>(speed.samples), (std::vector<float>{1.0F, 0.1F, -2.5F}));

    const ld::LdChannel& gear = r.file.channels[1];
    EXPECT_EQ(gear.header_offset, 3040U);
    EXPECT_EQ(gear.prev_offset, 2916U);
    EXPECT_EQ(gear.next_offset, 0U);
    EXPECT_EQ(gear.data_offset, 3176U);
    EXPECT_EQ(gear.type_code, 3U);
    EXPECT_EQ(gear.sample_size, 2U);
    EXPECT_EQ(gear.name, "gear");
    EXPECT_EQ(gear.short_name, "gear");
    EXPECT_EQ(gear.unit, "");
    EXPECT_EQ(std::get<std::vector<std::int16_t>>(gear.samples), (std::vector<std::int16_t>{-1, 0, 6}));
}

TEST(LdReaderExamples, Int32ChannelDecodesSigned) {
    Image image = one_channel();
    image.u16(2916 + 18, 5);
    image.u32(3040, 0xFFFFFFFEU);
    image.u32(3044, 350);
    const ld::LdRead r = read(image);
    ASSERT_TRUE(r.sound()) << listing(r);
    const auto& samples = std::get<std::vector<std::int32_t>>(r.file.channels[0].samples);
    EXPECT_EQ(samples[0], -2);
    EXPECT_EQ(samples[1], 350);
}

struct Corruption {
    const char* label;
    std::function<void(Image&)> damage;
    const char* problem;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Corruption& c, std::ostream* out) {
    *out << c.label;
}

class LdReaderCorruption : public testing::TestWithParam<Corruption> {};

TEST_P(LdReaderCorruption, IsReportedWithItsOwnProblem) {
    Image image = speed_and_gear();
    GetParam().damage(image);
    const ld::LdRead r = read(image);
    const std::string_view wanted = GetParam().problem;
    EXPECT_TRUE(
        std::ranges::any_of(r.problems, [wanted](const std::string& p) { return p.find(wanted) != std::string::npos; }))
        << "wanted: " << wanted << "\ngot:\n"
        << listing(r);
}

const Corruption corruptions[] = {
    {"TruncatedBelowFixedRecords", [](Image& i) { i.bytes.resize(2000); },
     "file is 2000 bytes, shorter than the 2916 bytes of the fixed records"},
    {"TruncatedInLastBlock", [](Image& i) { i.bytes.resize(3180); },
     "channel 1 data block of 6 bytes at 3176 runs past the end of the file (3180 bytes)"},
    {"WrongMarker", [](Image& i) { i.u32(0, 65); }, "header word at offset 0 is 65, expected 64"},
    {"WrongFormatTag", [](Image& i) { i.u8(76, 'D'); }, "format tag at offset 74"},
    {"TagPaddingNotZero", [](Image& i) { i.u8(81, 1); }, "format tag at offset 74"},
    {"WrongConstantAt1502", [](Image& i) { i.u8(1505, 1); },
     "header word at offset 1502 is 30541858, expected 13764642"},
    {"WrongDetailsOffset", [](Image& i) { i.u32(36, 1763); }, "details_offset at offset 36 is 1763, expected 1762"},
    {"WrongFirstDataOffset", [](Image& i) { i.u32(12, 3165); }, "first_data_offset is 3165, expected 3164"},
    {"BrokenNextLink", [](Image& i) { i.u32(2920, 3041); },
     "channel 0 next_offset 3041 does not point at the following header 3040"},
    {"NextLinkOutOfBounds", [](Image& i) { i.u32(2920, 90000); }, "channel 1 header offset 90000 is out of bounds"},
    {"NextLinkIntoFixedRecords", [](Image& i) { i.u32(2920, 100); }, "channel 1 header offset 100 is out of bounds"},
    {"PrevLinkWrong", [](Image& i) { i.u32(3040, 0); },
     "channel 1 prev_offset 0 does not point at the previous header 2916"},
    {"FirstPrevLinkNotZero", [](Image& i) { i.u32(2916, 3040); },
     "channel 0 prev_offset 3040 does not point at the previous header 0"},
    {"DataOffsetPastEnd", [](Image& i) { i.u32(3048, 3180); },
     "channel 1 data block of 6 bytes at 3180 runs past the end of the file (3182 bytes)"},
    {"DataBlockNotAfterHeaders", [](Image& i) { i.u32(2924, 3166); },
     "channel 0 data_offset 3166 is not where the channel headers end (3164)"},
    {"DataBlockNotAfterPrevious", [](Image& i) { i.u32(2928, 2); },
     "channel 1 data_offset 3176 is not where the previous data block ends (3172)"},
    {"ChainLoopsBack", [](Image& i) { i.u32(3044, 2916); },
     "channel chain loops: channel 1 links back to the header at 2916"},
    {"ChainLoopsOnItself", [](Image& i) { i.u32(2920, 2916); },
     "channel chain loops: channel 0 links back to the header at 2916"},
    {"BadTypeCode", [](Image& i) { i.u16(2934, 4); }, "channel 0 type code 4 is not 3, 5 or 7"},
    {"SizeNotMatchingType", [](Image& i) { i.u16(3060, 4); },
     "channel 1 sample size 4 does not match type code 3 (expected 2)"},
    {"ChannelCountTooHigh", [](Image& i) { i.u32(86, 3); }, "channel_count is 3 but the chain holds 2 channel headers"},
    {"ChannelCountTooLow", [](Image& i) { i.u32(86, 1); },
     "channel chain is longer than channel_count 1: header at 3040"},
    {"ChannelCountZero", [](Image& i) { i.u32(86, 0); }, "channel chain is longer than channel_count 0"},
    {"TrailingBytes", [](Image& i) { i.bytes.resize(3185); },
     "found 3 byte(s) after the last data block, which ends at 3182"},
    {"FixedChannelWord", [](Image& i) { i.u16(2942, 0); }, "channel header word at offset 2942 is 0, expected 1"},
    {"HeaderReservedByte", [](Image& i) { i.u8(1000, 1); },
     "non-zero byte 0x01 at offset 1000 in header bytes 414 to 1501, which must be zero"},
    {"EmptyTextFieldUsed", [](Image& i) { i.u8(1600, 'x'); },
     "non-zero byte 0x78 at offset 1600 in header bytes 1506 to 1761"},
    {"NotesUsed", [](Image& i) { i.u8(1962, 'n'); }, "non-zero byte 0x6E at offset 1962 in details bytes 1890 to 2915"},
    {"ChannelReservedByte", [](Image& i) { i.u8(3140, 0x80); },
     "non-zero byte 0x80 at offset 3140 in channel header bytes 3124 to 3163"},
    {"GarbageAfterName", [](Image& i) { i.u8(2958, 'x'); },
     "channel name text field at 2948 has non-zero byte 0x78 at offset 2958 after its terminating zero"},
};

INSTANTIATE_TEST_SUITE_P(Table, LdReaderCorruption, testing::ValuesIn(corruptions),
                         [](const testing::TestParamInfo<Corruption>& p) { return std::string(p.param.label); });

// Bytes whose every value is valid: text contents with their terminator, sample rates and samples.
std::vector<bool> open_bytes_of_speed_and_gear() {
    std::vector<bool> open(3182, false);
    const auto mark = [&open](std::size_t at, std::size_t n) {
        std::fill_n(open.begin() + static_cast<std::ptrdiff_t>(at), n, true);
    };
    // A flipped terminator only lengthens the text, so it is as open as the text itself.
    const auto mark_text = [&mark](std::size_t at, std::string_view text) { mark(at, text.size() + 1); };
    // Fields that carry telemetry text are written as the bytes they are, zero bytes included, so all of them are open.
    mark(94, 16);
    mark(126, 16);
    mark_text(158, "RSF driver");
    mark(222, 64);
    mark(350, 64);
    mark_text(1762, "RBR");
    mark(1762 + 64, 64);
    for (const std::size_t header : {2916U, 3040U}) {
        mark(header + 22, 2);
    }
    mark_text(2916 + 32, "speed");
    mark_text(2916 + 64, "speed");
    mark_text(2916 + 72, "km/h");
    mark_text(3040 + 32, "gear");
    mark_text(3040 + 64, "gear");
    mark_text(3040 + 72, "");
    mark(3164, 18);
    return open;
}

// Every byte the layout pins down is checked, and no byte it leaves open is: flipping one tells them apart.
TEST(LdReaderCoverage, FlippingAByteIsReportedExactlyWhenTheLayoutFixesIt) {
    const Image sound = speed_and_gear();
    const std::vector<bool> open = open_bytes_of_speed_and_gear();
    for (std::size_t at = 0; at < sound.bytes.size(); ++at) {
        Image image = sound;
        image.bytes[at] ^= std::byte{0xFF};
        const ld::LdRead r = read(image);
        EXPECT_EQ(r.sound(), open[at]) << "byte " << at << "\n" << listing(r);
    }
}

TEST(LdReaderCoverage, EveryShorterPrefixIsReported) {
    const Image sound = speed_and_gear();
    for (std::size_t size = 0; size < sound.bytes.size(); ++size) {
        const ld::LdRead r = ld::read_ld(std::span(sound.bytes).first(size));
        EXPECT_FALSE(r.sound()) << "prefix of " << size << " bytes";
    }
}

TEST(LdReaderFile, MissingFileIsAnError) {
    const auto r = ld::read_ld_file(std::filesystem::path(testing::TempDir()) / "no_such_file.ld");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("cannot open"), std::string::npos);
}

TEST(LdReaderFormat, FloatsRoundTrip) {
    for (const float f : {0.1F, 1.0F / 3.0F, -2.5F, 3.0e38F, 1.0e-45F}) {
        const std::string text = ld::format_float(f);
        float back = 0.0F;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_TRUE(error == std::errc{} && end == text.data() + text.size()) << text;
        EXPECT_EQ(back, f) << text;
    }
    EXPECT_EQ(ld::format_float(0.1F), "0.1");
}

struct DumpCase {
    const char* label;
    std::function<Image()> image;
    const char* args;
    int status;
    const char* line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DumpCase& c, std::ostream* out) {
    *out << c.label;
}

class LdDump : public testing::TestWithParam<DumpCase> {};

// Returns the exit status and standard output of ld_dump on the given file.
std::pair<int, std::string> run_dump(const std::filesystem::path& file, std::string_view args) {
    std::vector<std::string> argv{file.string()};
    std::istringstream words{std::string(args)};
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    const kestravel::test::Ended ended = kestravel::test::run_program(LD_DUMP_EXE, argv, file.parent_path());
    return {ended.status, ended.out};
}

TEST_P(LdDump, ExitStatusAndOutputLine) {
    const DumpCase& c = GetParam();
    const kestravel::test::TempDir dir;
    const std::filesystem::path file = dir / (std::string(c.label) + ".ld");
    if (c.image) {
        const Image image = c.image();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    }
    const auto [status, out] = run_dump(file, c.args);
    EXPECT_EQ(status, c.status) << out;
    if (*c.line == '\0') {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_NE(out.find(std::string("\n") + c.line + "\n"), std::string::npos) << out;
    }
}

const DumpCase dump_cases[] = {
    {"SoundChannelLine", speed_and_gear, "", 0,
     "channel 1: name=\"gear\" short=\"gear\" unit=\"\" type=3 size=2 rate=100 count=3 header=3040 data=3176"},
    {"SoundDefaultSamples", speed_and_gear, "", 0, "  samples: 1 0.1 -2.5"},
    {"SoundSampleLimit", speed_and_gear, "--samples 2", 0, "  samples: -1 0"},
    {"SoundProblemCount", one_channel, "", 0, "problems: 0"},
    {"BadChannelCount",
     [] {
         Image i = speed_and_gear();
         i.u32(86, 3);
         return i;
     },
     "", 1, "problem: channel_count is 3 but the chain holds 2 channel headers"},
    {"MissingFile", nullptr, "", 2, ""},
    {"BadSampleArgument", speed_and_gear, "--samples x", 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, LdDump, testing::ValuesIn(dump_cases),
                         [](const testing::TestParamInfo<DumpCase>& p) { return std::string(p.param.label); });

}  // namespace
