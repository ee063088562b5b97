// The grammar of every kind of cell, read alone and in place within a line.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fast_float/fast_float.h>

#include "support/cells.hpp"
#include "telemetry/cells.hpp"

namespace kestravel {
namespace {

using test::parse_cell;

TEST(ParseIntegers, FollowTheCellGrammar) {
    struct Case {
        const char* cell;
        std::optional<std::int16_t> int16;
        std::optional<std::int32_t> int32;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"-1", -1, -1},
        {"+350", 350, 350},
        {"007", 7, 7},
        {"32767", 32767, 32767},
        {"-32768", -32768, -32768},
        {"32768", std::nullopt, 32768},
        {"40000", std::nullopt, 40000},
        {"2147483647", std::nullopt, 2147483647},
        {"-2147483648", std::nullopt, std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"350.5", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"\xD9\xA3", std::nullopt, std::nullopt},  // an Arabic-Indic digit is not a digit here
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_cell<std::int16_t>(c.cell), c.int16) << '"' << c.cell << '"';
        EXPECT_EQ(parse_cell<std::int32_t>(c.cell), c.int32) << '"' << c.cell << '"';
    }
}

TEST(ParseSteps, AcceptsOnlyUnsignedDecimals) {
    EXPECT_EQ(parse_cell<std::uint64_t>("6"), 6U);
    EXPECT_EQ(parse_cell<std::uint64_t>("+6"), 6U);
    EXPECT_EQ(parse_cell<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"", "+", "-6", "-0", " 6", "6 ", "6.0", "1e3", "18446744073709551616", "++6"}) {
        EXPECT_EQ(parse_cell<std::uint64_t>(bad), std::nullopt) << '"' << bad << '"';
    }
}

std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

TEST(ParseFloat, RoundsToTheNearestFloatAndKeepsSignsAndSpecials) {
    struct Case {
        const char* cell;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {"1.0", 0x3F800000},
        {"1e3", bits(1000.0F)},
        {".5", bits(0.5F)},
        {"5.", bits(5.0F)},
        {"+2.5", bits(2.5F)},
        {"-0", 0x80000000},
        {"-0.0e5", 0x80000000},
        {"0.1", bits(0.1F)},
        {"16777217", bits(16777216.0F)},  // a tie goes to the even neighbour
        {"16777219", bits(16777220.0F)},
        {"3.4028235e38", 0x7F7FFFFF},   // the largest float
        {"3.40282356e38", 0x7F7FFFFF},  // just below the halfway point: still the largest
        {"3.4028236e38", 0x7F800000},   // past it: infinity
        {"1e39", 0x7F800000},           // beyond the range: infinity
        {"-1e39", 0xFF800000},
        {"1e-46", 0x00000000},  // below the smallest subnormal: zero
        {"-1e-50", 0x80000000},
        {"1.4e-45", 0x00000001},  // the smallest subnormal
        {"1E+2", bits(100.0F)},
        {"1e-2", bits(0.01F)},
        {"inf", 0x7F800000},
        {"-Infinity", 0xFF800000},
        {"+INF", 0x7F800000},
        {"iNfInItY", 0x7F800000},
    };
    for (const Case& c : cases) {
        const auto value = parse_cell<float>(c.cell);
        ASSERT_TRUE(value.has_value()) << c.cell;
        EXPECT_EQ(bits(*value), c.bits) << c.cell;
    }
    for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
        const auto value = parse_cell<float>(nan);
        ASSERT_TRUE(value.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*value)) << nan;
        EXPECT_EQ(std::signbit(*value), nan[0] == '-') << nan;
    }
}

TEST(ParseFloat, RejectsEverythingElse) {
    for (const char* bad : {"",     " 1.0", "1.0 ", "1,5",   ".",     "-",     "+",        "e5",    ".e5",
                            "1e",   "1e+",  "1e-",  "1.2.3", "0x1p3", "0x10",  "nan(123)", "infin", "infinityy",
                            "in f", "--1",  "+-1",  "1e5.0", "1ee5",  "1_000", "1.0f",     "\t1"}) {
        EXPECT_EQ(parse_cell<float>(bad), std::nullopt) << '"' << bad << '"';
    }
}

// The quick paths for short decimals, read alone and in place within a line, must agree bit for bit with fast_float's
// full algorithm, also next to halfway points and at the ends of the range.
TEST(ParseFloat, QuickPathAgreesWithTheFullAlgorithm) {
    std::mt19937_64 random(20261215);
    const auto digits = [&](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += static_cast<char>('0' + random() % 10);
        }
        return text;
    };
    std::vector<std::string> cells;
    for (int i = 0; i < 300000; ++i) {
        const int whole = static_cast<int>(random() % 12);
        const int fraction = static_cast<int>(random() % 12);
        std::string cell = digits(whole);
        cell += '.';
        cell += digits(fraction == 0 && whole == 0 ? 1 : fraction);
        if (random() % 4 == 0) {
            cell += 'e';
            cell += std::to_string(static_cast<int>(random() % 90) - 45);
        }
        cells.push_back(cell);
    }
    // Decimals a hair away from the midpoint between two floats, where a double rounding would go wrong.
    for (int i = 0; i < 20000; ++i) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(0x00800000 + random() % 0x7E800000));
        const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
        char text[64];
        for (const int precision : {9, 12, 17}) {
            const int length = std::snprintf(text, sizeof text, "%.*e", precision, midpoint);
            cells.emplace_back(text, static_cast<std::size_t>(length));
        }
    }
    // Short decimals at and beside midpoints between two floats of 2^23 and more, where floats are whole or half
    // numbers: the quick path's own shape (an optional sign, up to 16 bytes), where it must round the tie to even or
    // leave it to the fallback, and round its neighbours apart.
    for (int i = 0; i < 20000; ++i) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(0x4B000000 + random() % 0x03800000));
        const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
        const auto whole = static_cast<std::uint64_t>(midpoint);
        const bool half = midpoint != static_cast<double>(whole);
        const std::string sign = i % 2 == 0 ? "" : "-";
        for (const std::string& cell :
             {std::to_string(whole) + (half ? ".5" : ""), std::to_string(whole) + (half ? ".5001" : ".0001"),
              (half ? std::to_string(whole) + ".4999" : std::to_string(whole - 1) + ".9999")}) {
            ASSERT_LE(sign.size() + cell.size(), 16U) << cell;
            cells.push_back(sign + cell);
        }
    }
    // Plain decimals of 15 digits whose nearest double is a midpoint between two floats while they are not: rounding
    // that double again would round the tie to even, wrong for about half of them.
    for (int i = 0; i < 20000; ++i) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(0x3F800000 + random() % 0x06800000));
        const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
        char text[64];
        const int whole_digits = static_cast<int>(std::to_string(static_cast<std::uint64_t>(midpoint)).size());
        const int length = std::snprintf(text, sizeof text, "%.*f", 15 - whole_digits, midpoint);
        if (std::strtod(text, nullptr) == midpoint) {
            ASSERT_EQ(length, 16) << text;
            cells.emplace_back(text, static_cast<std::size_t>(length));
        }
    }
    for (const std::string& cell : cells) {
        float expected = 0;
        fast_float::from_chars(cell.data(), cell.data() + cell.size(), expected);
        const auto value = parse_cell<float>(cell);
        ASSERT_TRUE(value.has_value()) << cell;
        ASSERT_EQ(bits(*value), bits(expected)) << cell;
        // In place, with a line after the cell, as the table reader reads it.
        const std::string line = cell + "\t0.25\t1234567890123456";
        float in_place = 0;
        ASSERT_TRUE(read_cell(CellText{line.data(), line.data() + cell.size(), line.data() + line.size()}, in_place))
            << cell;
        ASSERT_EQ(bits(in_place), bits(expected)) << cell;
    }
}

}  // namespace
}  // namespace kestravel
