#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "motec/output_file.hpp"
#include "motec/temporary_name.hpp"
#include "motec/write_calls.hpp"
#include "support/files.hpp"

namespace kestravel {
namespace {

// Returns whether `text` is valid UTF-8 (structure only: lead bytes and their continuation bytes).
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Returns `count` copies of `unit`.
template <class Char>
std::basic_string<Char> repeated(std::basic_string_view<Char> unit, std::size_t count) {
    std::basic_string<Char> text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

TEST(TemporaryName, StaysWithinTheLongestNameAndIsFoundByItsExtension) {
    // ASCII, three-byte and four-byte UTF-8 characters, at every length up to the longest name.
    for (const std::string_view unit :
         {std::string_view("a"), std::string_view("\xE8\xB5\x9B"), std::string_view("\xF0\x9F\x8F\x81")}) {
        for (std::size_t count = 1; count * unit.size() + 3 <= temporary::name_max; ++count) {
            const std::string final_name = repeated<char>(unit, count) + ".ld";
            SCOPED_TRACE(final_name.size());
            const std::string name = temporary::name<char>(final_name);
            EXPECT_LE(name.size(), temporary::name_max);
            EXPECT_TRUE(is_utf8(name));
            EXPECT_TRUE(temporary::is_temporary<char>(name, ".ld"));
            EXPECT_FALSE(temporary::is_temporary<char>(name, ".tsv"));
            EXPECT_FALSE(temporary::is_temporary<char>(final_name, ".ld"));
            // The same final name gets the same stem each time, and a short one keeps its name whole.
            const std::string other = temporary::name<char>(final_name);
            EXPECT_NE(name, other);
            EXPECT_EQ(name.substr(0, name.size() - temporary::tag_size),
                      other.substr(0, other.size() - temporary::tag_size));
            if (final_name.size() + temporary::tag_size <= temporary::name_max) {
                EXPECT_TRUE(name.starts_with(final_name + "."));
            }
        }
    }
    // UTF-16 names, cut between surrogate pairs.
    for (std::size_t count = 1; 2 * count + 3 <= temporary::name_max; ++count) {
        const std::wstring final_name = repeated<wchar_t>(L"\xD83C\xDFC1", count) + L".ld";
        const std::wstring name = temporary::name<wchar_t>(final_name);
        EXPECT_LE(name.size(), temporary::name_max);
        EXPECT_TRUE(temporary::is_temporary<wchar_t>(name, L".ld"));
        const std::size_t stem_end = name.size() - temporary::tag_size;
        EXPECT_TRUE(name.find(L'\xD83C') == std::wstring::npos || name[name.find_last_of(L'\xD83C') + 1] == L'\xDFC1');
        EXPECT_LT(name.find_last_of(L'\xD83C'), stem_end);
    }
}

TEST(TemporaryName, StaysWithinTheLimitOfAFolderOfShortNames) {
    // eCryptfs takes 143 bytes, old file systems 14; around 41 (38 and ".ld") the hashed stem stops fitting its tag.
    for (const std::size_t longest : {14U, 20U, 30U, 40U, 41U, 42U, 64U, 143U}) {
        for (std::size_t size = 4; size <= longest; ++size) {
            const std::string final_name = std::string(size - 3, 's') + ".ld";
            SCOPED_TRACE(std::to_string(longest) + " " + final_name);
            const std::string name = temporary::name<char>(final_name, longest);
            EXPECT_LE(name.size(), longest);
            EXPECT_TRUE(name.ends_with(".tmp"));
            EXPECT_NE(name, temporary::name<char>(final_name, longest));
            // Only the form with the whole tag is the sweep's to remove.
            EXPECT_EQ(temporary::is_temporary<char>(name, ".ld"),
                      size + temporary::tag_size <= longest || longest >= 41);
        }
    }
}

TEST(TemporaryName, LongNamesThatDifferOnlyAtTheEndGetDifferentStems) {
    const std::string start(250, 'x');
    std::set<std::string> stems;
    for (const char* end : {"1.ld", "2.ld", "3.ld"}) {
        stems.insert(temporary::stem<char>(start + end));
    }
    EXPECT_EQ(stems.size(), 3U);
}

TEST(TemporaryName, IsTemporaryRefusesOtherForms) {
    for (const char* name : {"a.ld.0123456789ABCDEF.tmp", "a.ld.0123456789abcde.tmp", "a.ld.0123456789abcdef.tmq",
                             "a.ld-0123456789abcdef.tmp", "a.tsv.0123456789abcdef.tmp", ".0123456789abcdef.tmp"}) {
        EXPECT_FALSE(temporary::is_temporary<char>(name, ".ld")) << name;
    }
    EXPECT_TRUE(temporary::is_temporary<char>("a.ld.0123456789abcdef.tmp", ".ld"));
}

// Returns what write_file_replacing returns for `text` written as the file `path`.
Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
    const std::array pieces{std::as_bytes(std::span(text.substr(0, 3))), std::as_bytes(std::span(text.substr(3)))};
    return write_file_replacing(path, pieces);
}

TEST(WriteFileReplacing, WritesTheLongestNameNewAndReplacing) {
    const test::TempDir dir;
    const std::string name = std::string(temporary::name_max - 3, 'n') + ".ld";
    for (const std::string_view text : {"first log", "second, longer log"}) {
        const auto written = write_text(dir / name, text);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(test::read_file(dir / name), text);
        EXPECT_EQ(dir.entries(), std::set<std::string>{name});
    }
}

TEST(WriteFileReplacing, JoinsEveryPieceInOrder) {
    // A log's pieces are its headers and one view per channel; the writer gathers them into as few calls as it can,
    // so the cases cross the count a single gathered call takes (1024 on Linux) and mix in empty pieces.
    const test::TempDir dir;
    for (const std::size_t count : {std::size_t{1}, std::size_t{190}, std::size_t{1024}, std::size_t{2500}}) {
        SCOPED_TRACE(count);
        std::string expected;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < count; ++i) {
            // Lengths from 0 to 4,112 bytes, each piece filled with its own byte so a misplaced one shows.
            texts.emplace_back((i * 257) % 4113, static_cast<char>('a' + i % 26));
            expected += texts.back();
        }
        std::vector<std::span<const std::byte>> pieces;
        for (const std::string& text : texts) {
            pieces.push_back(std::as_bytes(std::span(text)));
        }
        const auto written = write_file_replacing(dir / "joined.ld", pieces);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(test::read_file(dir / "joined.ld"), expected);
    }
    // Pieces larger than a call takes, which go out cut across calls: headers, then channels of a long run. Their
    // bytes count up so that a part out of place shows.
    std::string expected;
    std::vector<std::string> texts;
    for (const std::size_t size :
         {std::size_t{2916}, (std::size_t{3} << 20) + 17, std::size_t{5}, std::size_t{5} << 19}) {
        texts.emplace_back(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            texts.back()[i] = static_cast<char>((expected.size() + i) % 251);
        }
        expected += texts.back();
    }
    std::vector<std::span<const std::byte>> pieces;
    for (const std::string& text : texts) {
        pieces.push_back(std::as_bytes(std::span(text)));
    }
    const auto written = write_file_replacing(dir / "large.ld", pieces);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_TRUE(test::read_file(dir / "large.ld") == expected);
}

// Returns pieces of the sizes `sizes`, made from `bytes`, whose every byte counts up from 0 so that one out of place
// shows.
std::vector<std::span<const std::byte>> counted_pieces(const std::vector<std::size_t>& sizes,
                                                       std::vector<std::byte>& bytes) {
    std::size_t total = 0;
    for (const std::size_t size : sizes) {
        total += size;
    }
    bytes.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
        bytes[i] = static_cast<std::byte>(i % 251);
    }
    std::vector<std::span<const std::byte>> pieces;
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        pieces.push_back(std::span<const std::byte>(bytes).subspan(at, size));
        at += size;
    }
    return pieces;
}

TEST(WriteCalls, NoCallHandsOnMoreThanItsStepOrItsSpans) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::size_t step;
        std::size_t most_spans;
        std::size_t taken;  // the most bytes the system takes of each call, as a short write would; 0 for all
    };
    const std::vector<Case> cases{
        {"one piece of three steps and a bit", {3 * 16 + 5}, 16, 8, 0},
        {"a header, then a piece larger than a step", {3, 40, 2}, 16, 8, 0},
        {"pieces of exactly a step", {16, 16, 16}, 16, 8, 0},
        {"more small pieces than a call takes", std::vector<std::size_t>(40, 1), 16, 4, 0},
        {"empty pieces among them", {0, 5, 0, 0, 30, 0}, 16, 8, 0},
        {"nothing at all", {0, 0}, 16, 8, 0},
        {"short writes inside a piece", {3, 40, 2, 17}, 16, 8, 7},
        {"short writes of one byte", {3, 20, 0, 2}, 16, 8, 1},
        {"a log's sizes at a MiB a call", {2916, 3'114'000, 124, 3'175'000, 60}, std::size_t{1} << 20, 1024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::byte> bytes;
        const std::vector<std::span<const std::byte>> pieces = counted_pieces(c.sizes, bytes);
        std::vector<std::byte> joined;
        std::vector<std::span<const std::byte>> call;
        write_calls::Position at;
        std::size_t calls = 0;
        for (std::size_t size = write_calls::next(pieces, at, c.step, c.most_spans, call); size != 0;
             size = write_calls::next(pieces, at, c.step, c.most_spans, call)) {
            ASSERT_LT(++calls, bytes.size() + 2) << "the calls do not end";
            EXPECT_LE(size, c.step);
            EXPECT_LE(call.size(), c.most_spans);
            std::size_t counted = 0;
            for (const std::span<const std::byte> span : call) {
                EXPECT_FALSE(span.empty());
                counted += span.size();
            }
            EXPECT_EQ(counted, size);
            // A call is full unless it ran out of spans or of bytes.
            EXPECT_TRUE(size == c.step || call.size() == c.most_spans || joined.size() + size == bytes.size())
                << "a call of " << size << " bytes in " << call.size() << " spans";
            const std::size_t written = c.taken == 0 ? size : std::min(size, c.taken);
            for (std::size_t left = written, k = 0; left > 0; ++k) {
                const std::size_t part = std::min(left, call[k].size());
                joined.insert(joined.end(), call[k].begin(), call[k].begin() + static_cast<std::ptrdiff_t>(part));
                left -= part;
            }
            at = write_calls::advanced(pieces, at, written);
        }
        EXPECT_TRUE(joined == bytes) << joined.size() << " of " << bytes.size() << " bytes, or out of order";
    }
}

}  // namespace
}  // namespace kestravel
