// The cell grammar of every kind, reading cells in place as the table reader does and alone, against the slow exact
// reference in reference.hpp, over many generated cells of every awkward kind.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reliability/reference.hpp"
#include "telemetry/cells.hpp"

namespace kestravel {
namespace {

using Cells = std::vector<std::string>;
using Random = std::mt19937_64;

// Returns one of `choices` at random; they must not be empty.
template <typename T>
T pick(Random& random, const std::vector<T>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// Returns a number in [low, high] at random.
int uniform(Random& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// Returns true with the given probability.
bool chance(Random& random, double probability) {
    return std::bernoulli_distribution(probability)(random);
}

// Returns the cell with its control bytes escaped and long cells cut, for failure messages.
std::string printable(const std::string& cell) {
    std::string text;
    for (const char c : cell.substr(0, 90)) {
        if (c >= ' ' && c <= '~') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            text += escaped;
        }
    }
    return '"' + text + (cell.size() > 90 ? "\"... (" + std::to_string(cell.size()) + " bytes)" : "\"");
}

// Returns a reading as a hexadecimal float with its bits, or "refused", for failure messages.
std::string show(std::optional<float> value) {
    if (!value) {
        return "refused";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%08X)", static_cast<double>(*value), std::bit_cast<std::uint32_t>(*value));
    return text;
}

// Returns whether two readings agree: both refused, both NaN of the same sign, or the same bits (so that -0 and +0
// differ).
bool same(std::optional<float> a, std::optional<float> b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    if (std::isnan(*a) || std::isnan(*b)) {
        return std::isnan(*a) && std::isnan(*b) && std::signbit(*a) == std::signbit(*b);
    }
    return std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

// Returns the decimal text `plain` (digits with an optional point) written another way with the same value: the point
// moved against an exponent, leading and trailing zeros, a bare point at either end, E or e.
std::string reformat(const std::string& plain, Random& random) {
    const std::size_t point = plain.find('.');
    std::string digits = plain;
    std::int64_t fraction = 0;
    if (point != std::string::npos) {
        digits.erase(point, 1);
        fraction = static_cast<std::int64_t>(plain.size() - point - 1);
    }
    const int power = chance(random, 0.3) ? 0 : uniform(random, -45, 45);
    std::int64_t new_fraction = fraction + power;  // digits * 10^-fraction == digits * 10^-new_fraction * 10^power
    if (new_fraction < 0) {
        digits.append(static_cast<std::size_t>(-new_fraction), '0');
        new_fraction = 0;
    }
    if (static_cast<std::int64_t>(digits.size()) <= new_fraction) {
        digits.insert(0, static_cast<std::size_t>(new_fraction) + 1 - digits.size(), '0');
    }
    std::string whole = digits.substr(0, digits.size() - static_cast<std::size_t>(new_fraction));
    std::string part = digits.substr(whole.size());
    if (chance(random, 0.2)) {
        whole.insert(0, static_cast<std::size_t>(uniform(random, 1, 30)), '0');
    }
    if (chance(random, 0.2)) {
        part.append(static_cast<std::size_t>(uniform(random, 1, 30)), '0');
    }
    if (whole == "0" && !part.empty() && chance(random, 0.5)) {
        whole.clear();
    }
    std::string text = whole;
    if (!part.empty()) {
        text += "." + part;
    } else if (chance(random, 0.3)) {
        text += ".";
    }
    if (power != 0 || chance(random, 0.1)) {
        text += chance(random, 0.5) ? "e" : "E";
        if (power < 0) {
            text += "-";
        } else if (chance(random, 0.3)) {
            text += "+";
        }
        if (chance(random, 0.2)) {
            text.append(static_cast<std::size_t>(uniform(random, 1, 25)), '0');
        }
        text += std::to_string(power < 0 ? -power : power);
    }
    return text;
}

// Returns `text` with a minus, a plus or no sign, at random.
std::string with_sign(std::string text, Random& random) {
    const int sign = uniform(random, 0, 3);
    return sign == 0 ? "-" + text : sign == 1 ? "+" + text : text;
}

// Returns a finite, non-negative float of random bits.
float random_finite(Random& random) {
    for (;;) {
        const auto bits = static_cast<std::uint32_t>(random()) & 0x7FFFFFFFU;
        if ((bits >> 23) != 0xFF) {
            return std::bit_cast<float>(bits);
        }
    }
}

// The exact values of floats, written in many ways.
Cells exact_floats(Random& random) {
    Cells cells;
    for (int i = 0; i < 20000; ++i) {
        const auto [mantissa, power] = reference::binary_parts(random_finite(random));
        cells.push_back(
            with_sign(reformat(reference::exact_decimal(reference::BigUnsigned(mantissa), power), random), random));
    }
    return cells;
}

// Points exactly halfway between neighbouring floats, where ties go to even, and points a hair below and above them.
Cells halfway_points(Random& random) {
    Cells cells;
    for (int i = 0; i < 15000; ++i) {
        float value = random_finite(random);
        if (i % 8 == 0) {
            value = std::bit_cast<float>(static_cast<std::uint32_t>(random()) & 0x7FFFFFU);  // subnormal
        }
        const auto [mantissa, power] = reference::binary_parts(value);
        // The midpoint above `value` is (2m + 1) * 2^(power - 1); 2^-39 of its unit either side stays inside.
        const std::uint64_t midpoint = (2 * std::uint64_t{mantissa} + 1) << 39;
        for (const std::uint64_t scaled : {midpoint, midpoint - 1, midpoint + 1}) {
            cells.push_back(with_sign(
                reformat(reference::exact_decimal(reference::BigUnsigned(scaled), power - 40), random), random));
        }
    }
    return cells;
}

// Decimals as telemetry writes them: a few digits around a point, the cells the quick path is for.
Cells plain_decimals(Random& random) {
    Cells cells;
    for (int i = 0; i < 40000; ++i) {
        std::string digits = std::to_string(random() >> uniform(random, 20, 63));
        const int point = uniform(random, 0, static_cast<int>(digits.size()));
        if (point < static_cast<int>(digits.size()) || chance(random, 0.3)) {
            digits.insert(static_cast<std::size_t>(point), 1, '.');
        }
        if (chance(random, 0.1)) {
            digits += "e" + std::to_string(uniform(random, -30, 30));
        }
        cells.push_back(with_sign(digits, random));
    }
    return cells;
}

// Midpoints between floats rounded to 9 to 19 significant digits: short enough for the quick path, yet so close to a
// tie that a computation in doubles must notice it cannot decide.
Cells near_ties(Random& random) {
    Cells cells;
    for (int i = 0; i < 30000; ++i) {
        // Floats from 1e-18 to 1e18, where the quick path works.
        const auto field = static_cast<std::uint32_t>(uniform(random, 67, 187));
        const float value = std::bit_cast<float>((field << 23) | (static_cast<std::uint32_t>(random()) & 0x7FFFFFU));
        const auto [mantissa, power] = reference::binary_parts(value);
        const std::uint64_t midpoint = 2 * std::uint64_t{mantissa} + 1;
        std::string plain = reference::exact_decimal(reference::BigUnsigned(midpoint), power - 1);
        // Keep the first significant digits: cut after them, the rest of the integer part becoming zeros.
        const std::size_t first = plain.find_first_not_of("0.");
        const std::size_t point = std::min(plain.find('.'), plain.size());
        auto keep = static_cast<std::size_t>(uniform(random, 9, 19));
        std::size_t at = first;
        for (; at < plain.size() && keep > 0; ++at) {
            keep -= plain[at] != '.' ? 1U : 0U;
        }
        for (std::size_t k = at; k < point; ++k) {
            plain[k] = '0';
        }
        plain.resize(std::max(at, point));
        cells.push_back(with_sign(reformat(plain, random), random));
    }
    return cells;
}

// The ends of the range: the largest float and the tie above it, the least subnormal and the tie below it, overflow and
// underflow, signed zeros.
Cells range_ends(Random& random) {
    const std::uint64_t max_mantissa = (1U << 24) - 1;
    const Cells fixed = {
        reference::exact_decimal(reference::BigUnsigned(max_mantissa), 104),          // the largest float
        reference::exact_decimal(reference::BigUnsigned(2 * max_mantissa + 1), 103),  // its tie with 2^128
        reference::exact_decimal(reference::BigUnsigned(((2 * max_mantissa + 1) << 20) - 1), 83),
        reference::exact_decimal(reference::BigUnsigned(((2 * max_mantissa + 1) << 20) + 1), 83),
        reference::exact_decimal(reference::BigUnsigned(1), 128),
        reference::exact_decimal(reference::BigUnsigned(1), -149),  // the least subnormal
        reference::exact_decimal(reference::BigUnsigned(1), -150),  // its tie with zero
        reference::exact_decimal(reference::BigUnsigned((std::uint64_t{1} << 40) + 1), -190),
        reference::exact_decimal(reference::BigUnsigned((std::uint64_t{1} << 40) - 1), -190),
        reference::exact_decimal(reference::BigUnsigned(3), -150),               // 1.5 least subnormals
        reference::exact_decimal(reference::BigUnsigned(1), -126),               // the least normal
        reference::exact_decimal(reference::BigUnsigned((1U << 24) - 1), -150),  // the tie below it
        "3.4028235e38",
        "3.40282357e38",
        "3.4028236e38",
        "1e38",
        "1e39",
        "1e-45",
        "1.4e-45",
        "7e-46",
        "7.1e-46",
        "1e-46",
        "0",
        "0.0",
        "0e0",
        "0e99999",
        "0.000e-99999",
        "1e99999999999999999999",
        "1e-99999999999999999999999",
        "100000000000000000000000000000000000000000",
        "16777216",
        "16777217",
        "16777218",
        "16777219",
        "33554433",
        "9007199254740993",
        "0.1",
        "0.2",
        "0.3",
    };
    Cells cells;
    for (const std::string& text : fixed) {
        for (const char* sign : {"", "-", "+"}) {
            cells.push_back(sign + text);
            cells.push_back(sign + reformat(text, random));
        }
    }
    return cells;
}

// Digit strings longer than any mantissa, with leading zeros and exponents.
Cells long_digit_strings(Random& random) {
    Cells cells;
    for (int i = 0; i < 3000; ++i) {
        std::string digits;
        const int length = uniform(random, 20, i % 10 == 0 ? 900 : 60);
        for (int k = 0; k < length; ++k) {
            digits += static_cast<char>('0' + uniform(random, 0, 9));
        }
        if (chance(random, 0.2)) {
            digits.insert(0, static_cast<std::size_t>(uniform(random, 1, 400)), '0');
        }
        if (chance(random, 0.7)) {
            digits.insert(static_cast<std::size_t>(uniform(random, 0, static_cast<int>(digits.size()))), 1, '.');
        }
        if (chance(random, 0.5)) {
            digits += "e" + std::to_string(uniform(random, -80, 60));
        }
        cells.push_back(with_sign(digits, random));
    }
    return cells;
}

// Exponents written with many digits, signs and leading zeros.
Cells exponent_forms(Random& random) {
    Cells cells;
    const std::vector<std::string> mantissas = {"1",          "1.5", "0",  "0.0", "123456789", "3.4028235",
                                                "1.17549435", "7",   ".5", "5.",  "000.001"};
    for (int i = 0; i < 4000; ++i) {
        std::string text = pick(random, mantissas) + (chance(random, 0.5) ? "e" : "E");
        const int sign = uniform(random, 0, 2);
        text += sign == 0 ? "-" : sign == 1 ? "+" : "";
        text.append(static_cast<std::size_t>(uniform(random, 0, 40)), '0');
        text += std::to_string(chance(random, 0.8) ? uniform(random, 0, 60) : uniform(random, 0, 2000000000));
        cells.push_back(with_sign(text, random));
    }
    return cells;
}

// inf, infinity and nan in every case, signed, and their near misses.
Cells words(Random& random) {
    Cells cells;
    const std::vector<std::string> bases = {"inf",    "infinity", "nan",  "in", "infinit", "infinityy", "nann",
                                            "nan(1)", "inff",     "info", "na", "i",       "infinite",  "nanq"};
    for (int i = 0; i < 3000; ++i) {
        std::string word = pick(random, bases);
        for (char& c : word) {
            if (c >= 'a' && c <= 'z' && chance(random, 0.5)) {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        std::string text = with_sign(word, random);
        if (chance(random, 0.1)) {
            text = chance(random, 0.5) ? " " + text : text + " ";
        }
        if (chance(random, 0.05)) {
            text = "+-" + text;
        }
        cells.push_back(text);
    }
    return cells;
}

// Short random texts, mostly of the characters that numbers are made of.
Cells junk(Random& random) {
    const std::vector<std::string> pieces = {"0",
                                             "1",
                                             "5",
                                             "9",
                                             "7",
                                             "0",
                                             "3",
                                             ".",
                                             ".",
                                             "e",
                                             "E",
                                             "+",
                                             "-",
                                             "-",
                                             "i",
                                             "n",
                                             "f",
                                             "a",
                                             "N",
                                             "I",
                                             " ",
                                             ",",
                                             "x",
                                             "\r",
                                             std::string(1, '\0'),
                                             "\xD9\xA3",
                                             "\xEF\xBC\x91",
                                             "_",
                                             "d",
                                             "p"};
    Cells cells;
    for (int i = 0; i < 120000; ++i) {
        std::string text;
        const int length = uniform(random, 0, 14);
        for (int k = 0; k < length; ++k) {
            text += pick(random, pieces);
        }
        cells.push_back(text);
    }
    return cells;
}

// A kind of float cell and the generator of its cases.
struct FloatCategory {
    const char* name;
    Cells (*make)(Random&);
};

const FloatCategory float_categories[] = {
    {"plain decimals", plain_decimals}, {"near ties", near_ties},   {"exact floats", exact_floats},
    {"halfway points", halfway_points}, {"range ends", range_ends}, {"long digit strings", long_digit_strings},
    {"exponent forms", exponent_forms}, {"words", words},           {"junk", junk},
};

// Returns the readings of `cell` as `Value` followed by more of its line in memory, as the table reader sees it, and
// alone in a buffer of exactly its size (so that a read past it shows under AddressSanitizer); nothing where the cell
// does not read.
template <typename Value>
std::pair<std::optional<Value>, std::optional<Value>> read_both_ways(const std::string& cell) {
    std::pair<std::optional<Value>, std::optional<Value>> readings;
    // More than 16 bytes follow, so that the quick path may take even the shortest cell.
    const std::string line = cell + "\t12345678.9\t-1\t0.5\t-2.25e3\t1";
    Value value{};
    if (read_cell(CellText{line.data(), line.data() + cell.size(), line.data() + line.size()}, value)) {
        readings.first = value;
    }
    const auto exact = std::make_unique<char[]>(cell.size() + 1);  // +1: a zero-sized array cannot be made
    std::copy(cell.begin(), cell.end(), exact.get());
    if (read_cell(CellText{exact.get(), exact.get() + cell.size(), exact.get() + cell.size()}, value)) {
        readings.second = value;
    }
    return readings;
}

TEST(ReferenceReader, ReadsKnownValuesExactly) {
    // The reference is checked against values known without any parser.
    EXPECT_EQ(reference::float32("3.40282346638528859811704183484516925440e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(reference::float32("1.40129846432481707092372958328991613128026194187651577175706828388979108268586060"
                                 "148663818836212158203125e-45"),
              std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(reference::float32("0.5"), 0.5F);
    EXPECT_EQ(reference::float32("16777217"), 16777216.0F);  // a tie, to the even neighbour
    EXPECT_EQ(reference::float32("16777219"), 16777220.0F);  // a tie, to the even neighbour above
    EXPECT_EQ(reference::float32("340282356779733661637539395458142568448"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(reference::float32("340282356779733661637539395458142568447"), std::numeric_limits<float>::max());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*reference::float32("-0")), 0x80000000U);
    EXPECT_EQ(reference::float32("0.1"), 0.1F);  // the compiler rounds this literal exactly too
    EXPECT_EQ(reference::float32("1e"), std::nullopt);
    EXPECT_EQ(reference::int16("-32768"), std::int16_t{-32768});
    EXPECT_EQ(reference::int16("32768"), std::nullopt);
    EXPECT_EQ(reference::steps("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(reference::steps("-0"), std::nullopt);
}

TEST(DifferentialFloat, CellGrammarRoundsExactlyInPlaceAndAlone) {
    Random random(20251215);
    for (const FloatCategory& category : float_categories) {
        SCOPED_TRACE(category.name);
        int disagreements = 0;
        std::size_t read = 0;
        const Cells cells = category.make(random);
        for (const std::string& cell : cells) {
            const std::optional<float> expected = reference::float32(cell);
            const auto [in_place, alone] = read_both_ways<float>(cell);
            read += in_place.has_value() ? 1U : 0U;
            if ((!same(in_place, expected) || !same(alone, expected)) && ++disagreements <= 10) {
                ADD_FAILURE() << printable(cell) << ": reference " << show(expected) << ", in place " << show(in_place)
                              << ", alone " << show(alone);
            }
        }
        EXPECT_EQ(disagreements, 0) << "of " << cells.size() << " cells";
        std::printf("%-20s %7zu cells, %7zu read, %d disagreements\n", category.name, cells.size(), read,
                    disagreements);
    }
}

// Integer cells: the limits of every width with signs and leading zeros, random values, random digit strings and junk.
Cells integer_cells(Random& random) {
    Cells cells;
    const std::vector<std::string> limits = {"0",
                                             "1",
                                             "32766",
                                             "32767",
                                             "32768",
                                             "32769",
                                             "65535",
                                             "65536",
                                             "2147483646",
                                             "2147483647",
                                             "2147483648",
                                             "2147483649",
                                             "4294967295",
                                             "4294967296",
                                             "9223372036854775807",
                                             "9223372036854775808",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "99999999999999999999",
                                             "100000000000000000000"};
    for (const std::string& limit : limits) {
        for (const char* sign : {"", "+", "-", "+-", "--"}) {
            for (const char* zeros : {"", "0", "00000000000000000000000000"}) {
                cells.push_back(sign + std::string(zeros) + limit);
            }
        }
    }
    for (int i = 0; i < 30000; ++i) {
        switch (i % 4) {
            case 0:
                cells.push_back(with_sign(std::to_string(static_cast<std::int16_t>(random())), random));
                break;
            case 1:
                cells.push_back(with_sign(std::to_string(static_cast<std::int32_t>(random())), random));
                break;
            case 2:
                cells.push_back(with_sign(std::to_string(random() >> uniform(random, 0, 63)), random));
                break;
            default: {
                std::string digits(static_cast<std::size_t>(uniform(random, 0, 4)), '0');
                const int length = uniform(random, 1, 25);
                for (int k = 0; k < length; ++k) {
                    digits += static_cast<char>('0' + uniform(random, 0, 9));
                }
                cells.push_back(with_sign(digits, random));
            }
        }
    }
    const std::vector<std::string> pieces = {
        "0", "1", "9", "3", "+", "-", " ", ".", "e", "x", std::string(1, '\0'), "\xD9\xA3"};
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        const int length = uniform(random, 0, 12);
        for (int k = 0; k < length; ++k) {
            text += pick(random, pieces);
        }
        cells.push_back(text);
    }
    return cells;
}

TEST(DifferentialIntegers, CellGrammarsAgreeWithTheReferenceInPlaceAndAlone) {
    Random random(7177);
    const Cells cells = integer_cells(random);
    int disagreements = 0;
    const auto text = [](const auto& value) { return value ? std::to_string(*value) : std::string("refused"); };
    const auto check = [&](const std::string& cell, const char* grammar, const auto& expected, const auto& readings) {
        for (const auto& [reading, where] :
             {std::pair(readings.first, "in place"), std::pair(readings.second, "alone")}) {
            if (reading != expected && ++disagreements <= 10) {
                ADD_FAILURE() << grammar << " " << where << " of " << printable(cell) << ": reference "
                              << text(expected) << ", got " << text(reading);
            }
        }
    };
    std::size_t read = 0;
    for (const std::string& cell : cells) {
        const auto int32 = read_both_ways<std::int32_t>(cell);
        check(cell, "int16", reference::int16(cell), read_both_ways<std::int16_t>(cell));
        check(cell, "int32", reference::int32(cell), int32);
        check(cell, "steps", reference::steps(cell), read_both_ways<std::uint64_t>(cell));
        read += int32.first.has_value() ? 1U : 0U;
    }
    EXPECT_EQ(disagreements, 0) << "of " << cells.size() << " cells";
    std::printf("%-20s %7zu cells, %7zu read as int32, %d disagreements\n", "integers", cells.size(), read,
                disagreements);
}

}  // namespace
}  // namespace kestravel
