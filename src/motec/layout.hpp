#pragma once

// The byte layout of a MoTeC .ld log file as this program writes it: fixed records at fixed places, then the data
// blocks. Every integer is little-endian and every offset counts from the start of the file.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestravel::ld {

// A fixed-width text field: the text's first bytes, zero-padded, no terminator when full.
struct TextField {
    std::size_t offset;
    std::size_t width;
};

inline constexpr std::size_t LOG_HEADER_SIZE = 1762;
inline constexpr std::size_t LOG_DETAILS_SIZE = 1154;
inline constexpr std::size_t CHANNEL_HEADER_SIZE = 124;

inline constexpr std::uint32_t LOG_HEADER_OFFSET = 0;
inline constexpr std::uint32_t DETAILS_OFFSET = LOG_HEADER_OFFSET + LOG_HEADER_SIZE;
inline constexpr std::uint32_t FIRST_CHANNEL_OFFSET = DETAILS_OFFSET + LOG_DETAILS_SIZE;
static_assert(DETAILS_OFFSET == 1762);
static_assert(FIRST_CHANNEL_OFFSET == 2916);

// LogHeader, at file offset 0.
namespace header {
inline constexpr std::size_t MARKER = 0;           // u32 64
inline constexpr std::size_t FIRST_CHANNEL = 8;    // u32
inline constexpr std::size_t FIRST_DATA = 12;      // u32
inline constexpr std::size_t DETAILS = 36;         // u32
inline constexpr std::size_t DEVICE_WORD_A = 66;   // u32 1000000
inline constexpr std::size_t DEVICE_WORD_B = 70;   // u32 12007
inline constexpr TextField DEVICE_TYPE{74, 8};     // "ADL"
inline constexpr std::size_t DEVICE_VERSION = 82;  // u16 420
inline constexpr std::size_t DEVICE_WORD_C = 84;   // u16 128
inline constexpr std::size_t CHANNEL_COUNT = 86;   // u32
inline constexpr TextField DATE{94, 16};
inline constexpr TextField TIME{126, 16};
inline constexpr TextField DRIVER{158, 64};
inline constexpr TextField CAR{222, 64};
inline constexpr TextField STAGE{350, 64};
inline constexpr std::size_t PRO_MARKER = 1502;    // u32 0x00D20822
inline constexpr TextField UNUSED_TEXT{1572, 64};  // always left empty

inline constexpr std::uint32_t MARKER_VALUE = 64;
inline constexpr std::uint32_t DEVICE_WORD_A_VALUE = 1000000;
inline constexpr std::uint32_t DEVICE_WORD_B_VALUE = 12007;
inline constexpr std::uint16_t DEVICE_VERSION_VALUE = 420;
inline constexpr std::uint16_t DEVICE_WORD_C_VALUE = 128;
inline constexpr std::uint32_t PRO_MARKER_VALUE = 0x00D20822;

static_assert(DEVICE_TYPE.offset + DEVICE_TYPE.width == DEVICE_VERSION);
static_assert(CHANNEL_COUNT + 4 + 4 == DATE.offset);
static_assert(DATE.offset + 2 * DATE.width == TIME.offset);
static_assert(TIME.offset + 2 * TIME.width == DRIVER.offset);
static_assert(DRIVER.offset + DRIVER.width == CAR.offset);
static_assert(CAR.offset + 2 * CAR.width == STAGE.offset);
static_assert(UNUSED_TEXT.offset + UNUSED_TEXT.width + 126 == LOG_HEADER_SIZE);
}  // namespace header

// LogDetails, at DETAILS_OFFSET.
namespace details {
inline constexpr TextField LABEL{0, 64};
inline constexpr TextField TIMESTAMP{64, 64};
inline constexpr TextField NOTES{128, 1024};  // always left empty
inline constexpr std::size_t TRAILER = 1152;  // u16 0
static_assert(LABEL.offset + LABEL.width == TIMESTAMP.offset);
static_assert(TIMESTAMP.offset + TIMESTAMP.width == NOTES.offset);
static_assert(TRAILER + 2 == LOG_DETAILS_SIZE);
}  // namespace details

// ChannelHeader; channel k's lies at FIRST_CHANNEL_OFFSET + CHANNEL_HEADER_SIZE * k.
namespace channel {
inline constexpr std::size_t PREV = 0;           // u32
inline constexpr std::size_t NEXT = 4;           // u32
inline constexpr std::size_t DATA = 8;           // u32
inline constexpr std::size_t SAMPLE_COUNT = 12;  // u32
inline constexpr std::size_t FIXED_ONE = 16;     // u16 1
inline constexpr std::size_t TYPE_CODE = 18;     // u16
inline constexpr std::size_t SAMPLE_SIZE = 20;   // u16
inline constexpr std::size_t SAMPLE_RATE = 22;   // u16
inline constexpr std::size_t SCALING = 24;       // u16 words 0, 1, 1, 0
inline constexpr TextField NAME{32, 32};
inline constexpr TextField SHORT_NAME{64, 8};
inline constexpr TextField UNIT{72, 12};
inline constexpr std::uint16_t SCALING_VALUES[4] = {0, 1, 1, 0};
static_assert(SCALING + 4 * 2 == NAME.offset);
static_assert(NAME.offset + NAME.width == SHORT_NAME.offset);
static_assert(SHORT_NAME.offset + SHORT_NAME.width == UNIT.offset);
static_assert(UNIT.offset + UNIT.width + 40 == CHANNEL_HEADER_SIZE);
}  // namespace channel

// The message of a fatal stop for a size that differs from the layout's, held in place so that it is made without
// allocating, where nothing may throw.
struct SizeMismatch {
    std::array<char, 160> text{};
};

// Returns "`what`: `actual` bytes where the log layout fixes `expected`", cut short to fit its buffer; never fails.
inline SizeMismatch size_mismatch(std::string_view what, std::size_t expected, std::size_t actual) noexcept {
    SizeMismatch message;
    char* at = message.text.data();
    char* const end = at + message.text.size() - 1;  // the last byte stays the terminator
    const auto put = [&at, end](std::string_view piece) {
        const std::size_t length = std::min(piece.size(), static_cast<std::size_t>(end - at));
        std::memcpy(at, piece.data(), length);
        at += length;
    };
    const auto number = [&at, end](std::size_t value) {
        // A number that no longer fits ends the message where it stands.
        const std::to_chars_result written = std::to_chars(at, end, value);
        at = written.ec == std::errc{} ? written.ptr : end;
    };
    put(what);
    put(": ");
    number(actual);
    put(" bytes where the log layout fixes ");
    number(expected);
    *at = '\0';
    return message;
}

}  // namespace kestravel::ld
