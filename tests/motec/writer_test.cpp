#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "motec/layout.hpp"
#include "motec/writer.hpp"

namespace kestravel {
namespace {

// Returns `size` bytes of address space that is reserved but never backed by memory, or null when the system refuses
// it.
const std::byte* reserve_untouched(std::size_t size) {
#ifdef _WIN32
    return static_cast<const std::byte*>(::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
#else
    void* reserved = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return reserved == MAP_FAILED ? nullptr : static_cast<const std::byte*>(reserved);
#endif
}

// Gives back what reserve_untouched returned; never fails.
void release_untouched(const std::byte* reserved, [[maybe_unused]] std::size_t size) {
#ifdef _WIN32
    ::VirtualFree(const_cast<std::byte*>(reserved), 0, MEM_RELEASE);
#else
    ::munmap(const_cast<std::byte*>(reserved), size);
#endif
}

std::uint32_t u32_at(const std::vector<std::byte>& image, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, image.data() + at, 4);
    return value;
}

std::uint16_t u16_at(const std::vector<std::byte>& image, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, image.data() + at, 2);
    return value;
}

std::string bytes_at(const std::vector<std::byte>& image, std::size_t at, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(image.data()) + at, size);
}

template <typename Value>
std::vector<std::byte> samples_of(std::initializer_list<Value> values) {
    std::vector<std::byte> bytes(values.size() * sizeof(Value));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

RunInfo example_run() {
    RunInfo run;
    run.car = "Skoda Fabia Rally2 evo";
    run.stage = "Sweet Lamb";
    run.date = "01/05/2024";
    run.time = "14:03:22";
    run.timestamp = "2024-05-01 14:03:22";
    run.sample_rate = 120;
    return run;
}

// A record of the wrong size is a broken layout: the fatal stop names the size the layout fixes and the one found.
TEST(LayoutCheck, NamesTheFixedSizeAndTheSizeFound) {
    struct Case {
        const char* what;
        std::size_t expected;
        std::size_t actual;
        const char* message;
    };
    const std::vector<Case> cases{
        {"The serialised LogHeader", 1762, 1766,
         "The serialised LogHeader: 1766 bytes where the log layout fixes 1762"},
        {"The serialised ChannelHeader", 124, 128,
         "The serialised ChannelHeader: 128 bytes where the log layout fixes 124"},
        {"A text field's value", 64, 16, "A text field's value: 16 bytes where the log layout fixes 64"},
        {"x", 0, std::numeric_limits<std::size_t>::max(), "x: 18446744073709551615 bytes where the log layout fixes 0"},
        // Cut to its buffer, still terminated.
        {"", 1, 2, ": 2 bytes where the log layout fixes 1"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(ld::size_mismatch(c.what, c.expected, c.actual).text.data(), c.message);
    }
    const std::string long_name(400, 'a');
    const auto cut = ld::size_mismatch(long_name, 1154, 1160);
    EXPECT_EQ(std::strlen(cut.text.data()), cut.text.size() - 1);
    EXPECT_EXIT(fatal_stop(ld::size_mismatch("The serialised LogDetails", 1154, 1160).text.data()),
                testing::ExitedWithCode(101), "The serialised LogDetails: 1160 bytes where the log layout fixes 1154");
}

TEST(Encode, LaysOutOneChannel) {
    const auto speed = samples_of({1.0F, 2.0F, 3.0F, 4.0F, 5.0F});
    LogFile log = new_log(example_run());
    add_channel(log, make_channel("speed", "km/h", SampleKind::Float32, speed, 120));
    const auto encoded = encode(log);
    ASSERT_TRUE(encoded.has_value());
    const auto image = std::optional(encoded->bytes());
    ASSERT_EQ(image->size(), 3060U);
    EXPECT_EQ(u32_at(*image, 8), 2916U);
    EXPECT_EQ(u32_at(*image, 12), 3040U);
    EXPECT_EQ(u32_at(*image, 86), 1U);
    EXPECT_EQ(u32_at(*image, 2916 + 0), 0U);
    EXPECT_EQ(u32_at(*image, 2916 + 4), 0U);
    EXPECT_EQ(u32_at(*image, 2916 + 8), 3040U);
    EXPECT_EQ(bytes_at(*image, 3040, 4), std::string("\x00\x00\x80\x3F", 4));
}

TEST(Encode, LaysOutTwoChannelsAndTheFixedRecords) {
    const auto speed = samples_of({1.0F, 2.0F, 3.0F});
    const auto gear = samples_of<std::int16_t>({-1, 0, 6});
    LogFile log = new_log(example_run());
    add_channel(log, make_channel("speed", "km/h", SampleKind::Float32, speed, 120));
    add_channel(log, make_channel("gear", "", SampleKind::Int16, gear, 120));
    EXPECT_EQ(log.channel_count, 2U);
    EXPECT_EQ(log.first_channel_offset, 2916U);
    EXPECT_EQ(log.first_data_offset, 3164U);
    const auto encoded = encode(log);
    ASSERT_TRUE(encoded.has_value());
    const auto b = encoded->bytes();
    ASSERT_EQ(b.size(), 3182U);

    // LogHeader.
    EXPECT_EQ(bytes_at(b, 0, 4), std::string("\x40\x00\x00\x00", 4));
    EXPECT_EQ(u32_at(b, 4), 0U);
    EXPECT_EQ(u32_at(b, 8), 2916U);
    EXPECT_EQ(u32_at(b, 12), 3164U);
    EXPECT_EQ(u32_at(b, 36), 1762U);
    EXPECT_EQ(u32_at(b, 66), 1000000U);
    EXPECT_EQ(u32_at(b, 70), 12007U);
    EXPECT_EQ(bytes_at(b, 74, 8), std::string("ADL\0\0\0\0\0", 8));
    EXPECT_EQ(u16_at(b, 82), 420);
    EXPECT_EQ(u16_at(b, 84), 128);
    EXPECT_EQ(u32_at(b, 86), 2U);
    EXPECT_EQ(bytes_at(b, 94, 32), std::string("01/05/2024") + std::string(22, '\0'));
    EXPECT_EQ(bytes_at(b, 126, 32), std::string("14:03:22") + std::string(24, '\0'));
    EXPECT_EQ(bytes_at(b, 158, 64), std::string("RSF driver") + std::string(54, '\0'));
    EXPECT_EQ(bytes_at(b, 222, 128), std::string("Skoda Fabia Rally2 evo") + std::string(106, '\0'));
    EXPECT_EQ(bytes_at(b, 350, 64), std::string("Sweet Lamb") + std::string(54, '\0'));
    EXPECT_EQ(bytes_at(b, 1502, 4), std::string("\x22\x08\xD2\x00", 4));
    // Everything else of the header is zero.
    for (const auto& [from, to] : {std::pair{16, 36}, {40, 66}, {90, 94}, {414, 1502}, {1506, 1762}}) {
        EXPECT_EQ(bytes_at(b, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
                  std::string(static_cast<std::size_t>(to - from), '\0'))
            << from;
    }

    // LogDetails.
    EXPECT_EQ(bytes_at(b, 1762, 64), std::string("RBR") + std::string(61, '\0'));
    EXPECT_EQ(bytes_at(b, 1826, 64), std::string("2024-05-01 14:03:22") + std::string(45, '\0'));
    EXPECT_EQ(bytes_at(b, 1890, 1026), std::string(1026, '\0'));

    // The channel chain.
    EXPECT_EQ(u32_at(b, 2916), 0U);
    EXPECT_EQ(u32_at(b, 2920), 3040U);
    EXPECT_EQ(u32_at(b, 2924), 3164U);
    EXPECT_EQ(u32_at(b, 2928), 3U);
    EXPECT_EQ(bytes_at(b, 2932, 16),
              std::string("\x01\x00\x07\x00\x04\x00\x78\x00\x00\x00\x01\x00\x01\x00\x00\x00", 16));
    EXPECT_EQ(bytes_at(b, 2948, 52), std::string("speed") + std::string(27, '\0') + "speed" + std::string(3, '\0') +
                                         "km/h" + std::string(8, '\0'));
    EXPECT_EQ(bytes_at(b, 3000, 40), std::string(40, '\0'));
    EXPECT_EQ(u32_at(b, 3040), 2916U);
    EXPECT_EQ(u32_at(b, 3044), 0U);
    EXPECT_EQ(u32_at(b, 3048), 3176U);
    EXPECT_EQ(u16_at(b, 3058), 3);  // type code
    EXPECT_EQ(u16_at(b, 3060), 2);  // sample size

    // The data blocks, back to back.
    EXPECT_EQ(bytes_at(b, 3164, 4), std::string("\x00\x00\x80\x3F", 4));
    EXPECT_EQ(bytes_at(b, 3176, 6), std::string("\xFF\xFF\x00\x00\x06\x00", 6));
}

TEST(NewLog, CutsTextsByBytes) {
    RunInfo run = example_run();
    run.car = std::string(70, 'c');
    run.timestamp = std::string(64, 't');
    run.sample_rate = 0;
    const std::byte samples[4]{};
    LogFile log = new_log(run);
    add_channel(log, make_channel("speed", "km/h", SampleKind::Float32, samples, run.sample_rate));
    const auto encoded = encode(log);
    ASSERT_TRUE(encoded.has_value());
    const auto image = std::optional(encoded->bytes());
    EXPECT_EQ(bytes_at(*image, 222, 65), std::string(64, 'c') + '\0');
    EXPECT_EQ(bytes_at(*image, 1826, 65), std::string(64, 't') + '\0');
    EXPECT_EQ(u16_at(*image, 2916 + 22), 0);
}

TEST(Encode, RefusesALogWithoutChannels) {
    LogFile log = new_log(example_run());
    const auto image = encode(log);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, messages::no_channels);
}

// A run of 4 GiB of samples cannot be described with 32-bit offsets. The samples live in address space that is reserved
// but never touched.
TEST(Encode, RefusesALogOf4GiB) {
    const std::size_t size = std::size_t{1} << 32;
    const std::byte* reserved = reserve_untouched(size);
    ASSERT_NE(reserved, nullptr);
    const std::span samples(reserved, size - 2916 - 124);
    LogFile log = new_log(example_run());
    add_channel(log, make_channel("speed", "km/h", SampleKind::Float32, samples, 120));
    const auto image = encode(log);
    release_untouched(reserved, size);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, messages::log_too_large);
}

}  // namespace
}  // namespace kestravel
