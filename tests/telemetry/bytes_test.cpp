// The byte-scanning layer: every SIMD path is checked here at every position of its blocks against the plain meaning of
// what it finds.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "telemetry/bytes.hpp"

namespace kestravel {
namespace {

// Tabs at every place of the 64-byte blocks, sparse (fewer than the eight starts written per block) and dense (many
// more), in lines of every length up to three blocks, with and without readable bytes (holding tabs) past the line, and
// with limits below, at and above the count; and counted, without the tabs past the line.
TEST(ByteScanning, FindsEveryCellStartUpToTheLimit) {
    std::mt19937_64 random(5);
    for (std::size_t length = 0; length <= 192; ++length) {
        for (int trial = 0; trial < 24; ++trial) {
            std::string buffer(length + 80, '\t');
            const std::uint64_t one_in =
                std::array<std::uint64_t, 4>{2, 3, 10, 40}[static_cast<std::size_t>(trial % 4)];
            for (std::size_t i = 0; i < length; ++i) {
                buffer[i] = random() % one_in == 0 ? '\t' : 'x';
            }
            std::vector<std::size_t> expected;
            for (std::size_t i = 0; i < length; ++i) {
                if (buffer[i] == '\t') {
                    expected.push_back(i + 1);
                }
            }
            const std::string_view line(buffer.data(), length);
            EXPECT_EQ(bytes::count_tabs(line), expected.size()) << buffer.substr(0, length);
            for (const char* readable_end : {buffer.data() + length, buffer.data() + buffer.size()}) {
                for (const std::size_t limit : {std::size_t{0}, expected.size() / 2, expected.size(), length + 1}) {
                    std::vector<std::size_t> offsets(limit + bytes::TAB_SLACK, 999);
                    const std::size_t found = bytes::find_cell_starts(line, readable_end, offsets.data(), limit);
                    ASSERT_EQ(found, std::min(limit, expected.size())) << buffer.substr(0, length);
                    offsets.resize(found);
                    EXPECT_TRUE(std::equal(offsets.begin(), offsets.end(), expected.begin()))
                        << buffer.substr(0, length) << " limit " << limit;
                }
            }
        }
    }
}

// A line feed at every place of the 64-byte blocks and of the bytes after the last whole one, found first when
// another follows it, and `end` when the range holds none (a line feed just past the range is never seen).
TEST(ByteScanning, FindsTheFirstLineFeed) {
    for (std::size_t length = 0; length <= 200; ++length) {
        std::string buffer(length + 1, 'x');
        buffer[length] = '\n';
        const char* const first = buffer.data();
        EXPECT_EQ(bytes::find_line_feed(first, first + length), first + length) << "none in " << length;
        for (std::size_t at = 0; at < length; ++at) {
            buffer[at] = '\n';
            if (at + 1 < length) {
                buffer[at + 1] = '\n';
            }
            EXPECT_EQ(bytes::find_line_feed(first, first + length), first + at) << at << " of " << length;
            buffer[at] = 'x';
            if (at + 1 < length) {
                buffer[at + 1] = 'x';
            }
        }
    }
}

// Multi-byte sequences standing across the 16- and 64-byte blocks that skip ASCII.
TEST(ByteScanning, ChecksUtf8AcrossBlocks) {
    for (std::size_t before = 0; before <= 140; ++before) {
        const std::string ascii(before, 'a');
        EXPECT_TRUE(bytes::is_utf8(ascii + "\xC3\xA9" + ascii)) << before;
        EXPECT_TRUE(bytes::is_utf8(ascii + "\xF0\x9F\x8F\x81")) << before;
        EXPECT_FALSE(bytes::is_utf8(ascii + "\xC3(" + ascii)) << before;
        EXPECT_FALSE(bytes::is_utf8(ascii + "\xE2\x82")) << before;
        EXPECT_FALSE(bytes::is_utf8(ascii + "\xBF" + ascii)) << before;
        // The valid prefix ends where the bad sequence begins, which is where a failure's place is told.
        EXPECT_EQ(bytes::utf8_prefix(ascii + "\xC3\xA9" + "\xC3(" + ascii), before + 2) << before;
        EXPECT_EQ(bytes::utf8_prefix(ascii + "\xE2\x82"), before) << before;
        EXPECT_EQ(bytes::utf8_prefix(ascii + "\xC3\xA9"), before + 2) << before;
    }
}

// Runs of digits of every length past 19, ended by the cell's end or by another byte, with digits after the cell that
// must not count.
TEST(ByteScanning, TakesDigitsUpToTheCellsEnd) {
    std::mt19937_64 random(9);
    for (std::size_t length = 0; length <= 24; ++length) {
        for (const char* after : {"", ".25", "e7"}) {
            std::string buffer;
            for (std::size_t i = 0; i < length; ++i) {
                buffer += static_cast<char>('0' + random() % 10);
            }
            buffer += after;
            const std::size_t cell_end = buffer.size();
            buffer += "9999999999999999";
            std::uint64_t expected = 0;  // wraps past 19 digits, as take_digits does
            for (std::size_t i = 0; i < length; ++i) {
                expected = expected * 10 + static_cast<std::uint64_t>(buffer[i] - '0');
            }
            const char* p = buffer.data();
            std::uint64_t number = 0;
            EXPECT_EQ(bytes::take_digits(p, buffer.data() + cell_end, number), length) << buffer;
            EXPECT_EQ(p, buffer.data() + length) << buffer;
            EXPECT_EQ(number, expected) << buffer;
        }
    }
}

// Plain decimals, with or without a minus, read in one piece at every length a block holds, against their value
// computed digit by digit; a plus, and without SSE2 every cell, is refused, for the exact fallback to read.
TEST(ByteScanning, ReadsShortDecimalsAtEveryLength) {
    std::mt19937_64 random(3);
    for (std::size_t length = 1; length <= 16; ++length) {
        for (int trial = 0; trial < 300; ++trial) {
            std::string cell;
            for (std::size_t i = 0; i < length; ++i) {
                cell += static_cast<char>('0' + random() % 10);
            }
            const std::size_t point = random() % (length + 1);  // length: no point
            if (point < length) {
                cell[point] = '.';
            }
            const auto sign = static_cast<std::size_t>(trial % 3);  // none, '-', '+' in place of the first byte
            if (sign != 0 && point != 0) {
                cell[0] = sign == 1 ? '-' : '+';
            }
            const std::size_t body = cell[0] == '-' || cell[0] == '+' ? 1 : 0;
            const std::string buffer = cell + "\t9.9.9e9\t12345678901234";
            double mantissa = 0;
            std::size_t scale = 0;
            const bool read = bytes::short_decimal(buffer.data(), length, mantissa, scale);
            std::string digits = cell.substr(body);
            std::erase(digits, '.');
            if (!bytes::SSE2 || digits.empty() || (point == length && length == 16) || cell[0] == '+') {
                EXPECT_FALSE(read) << cell;
                continue;
            }
            ASSERT_TRUE(read) << cell;
            // The value is mantissa / 10^scale, the mantissa carrying the cell's digits then zeros.
            const std::size_t fraction = point < length ? length - point - 1 : 0;
            ASSERT_GE(scale, fraction) << cell;
            EXPECT_EQ(mantissa, static_cast<double>(std::stoull(digits + std::string(scale - fraction, '0')))) << cell;
        }
    }
    double mantissa = 0;
    std::size_t scale = 0;
    for (const char* refused : {"1.2.3\t..........", "12a4\t............", "--1\t.............", "1-\t..............",
                                "1e5\t.............", " 1\t...............", "-\t...............", "+1\t..............",
                                "-.\t..............", ".\t..............."}) {
        EXPECT_FALSE(bytes::short_decimal(refused, std::strcspn(refused, "\t"), mantissa, scale)) << refused;
    }
}

}  // namespace
}  // namespace kestravel
