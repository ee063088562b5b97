#include "telemetry/input_file.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/files.hpp"
#include "support/poll.hpp"

namespace kestravel {
namespace {

// Writes `text` over the file at `path` from its first byte on, in place, without truncating it.
void write_in_place(const std::filesystem::path& path, const std::string& text) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Adds `text` at the end of the file at `path`.
void append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A file that changed between the reads and the question is told apart from one that did not, whatever its size did:
// a file rewritten in place at its own size would otherwise be read as a mix of its two versions.
TEST(InputFile, TellsWhetherTheFileChangedSinceItsOpen) {
    const std::string first = "totalSteps\tspeed\n6\t1.5\n12\t1.5\n";
    const std::string second = "totalSteps\tspeed\n6\t2.5\n12\t2.5\n";
    ASSERT_EQ(first.size(), second.size());
    struct Case {
        const char* change;
        std::function<void(const std::filesystem::path&)> make;  // nothing for a file left alone
        bool unchanged;
    };
    const Case cases[] = {
        {"none", nullptr, true},
        {"read through another handle", [](const std::filesystem::path& path) { test::read_file(path); }, true},
        {"rewritten in place at its own size", [&](const std::filesystem::path& path) { write_in_place(path, second); },
         false},
        {"grown", [](const std::filesystem::path& path) { append(path, "18\t1.5\n"); }, false},
        {"shortened", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 12); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        test::TempDir dir;
        const std::filesystem::path path = dir / "run.tsv";
        test::write_file(path, first);
        const auto written = std::filesystem::last_write_time(path);
        auto file = InputFile::open(path);
        ASSERT_TRUE(file.has_value()) << file.error().message;
        std::array<char, 64> buffer{};
        const auto read = file->read_at(0, buffer);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        ASSERT_EQ(std::string(buffer.data(), *read), first);
        if (c.make) {
            c.make(path);
        }
        if (!c.unchanged && std::filesystem::file_size(path) == first.size()) {
            // A change in the clock tick of the write before the open may keep the file's times, so a change that
            // keeps the size is made again until the write time has moved: the change time moves with it.
            ASSERT_TRUE(test::poll_until(
                [&] {
                    c.make(path);
                    return std::filesystem::last_write_time(path) != written;
                },
                std::chrono::seconds(10)));
        }
        const auto unchanged = file->unchanged();
        ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message;
        EXPECT_EQ(*unchanged, c.unchanged);
    }
}

}  // namespace
}  // namespace kestravel
