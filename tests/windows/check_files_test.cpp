// The checker reads the files the converter reads on Windows: names in any script and paths beyond 260 characters.

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "check/check.hpp"
#include "support/files.hpp"
#include "telemetry/convert.hpp"

namespace kestravel::check {
namespace {

TEST(WindowsCheck, ReadsNamesInAnyScriptAndLongPaths) {
    test::TempDir dir;
    std::filesystem::path long_folder = dir.path();
    for (int level = 0; level < 4; ++level) {
        long_folder /= std::wstring(70, static_cast<wchar_t>(L'a' + level));
    }
    std::filesystem::create_directories(long_folder);
    const std::filesystem::path files[] = {
        dir / "plain.tsv",
        dir.path() / L"\u00e9tape \u2713 \U0001F697.tsv",
        dir.path() / L"\u0395\u03bb\u03bb\u03ac\u03b4\u03b1 \u2014 \u65e5\u672c.tsv",
        long_folder / L"stage with a long path.tsv",
    };
    for (const auto& file : files) {
        test::write_file(file, "totalSteps\tspeed\n6\t1.5\n12\t1.5\n3\t1\n");
        const FileCheck checked = check_file(file);
        ASSERT_FALSE(checked.failure.has_value()) << file << ": " << checked.failure->message;
        ASSERT_EQ(checked.logs.size(), 2U) << file;
        EXPECT_EQ(checked.logs[0].path, *output_path(file, 1, 2)) << file;
        // The converter converts the same file into the logs the checker named.
        ASSERT_TRUE(convert_file(file).has_value()) << file;
        EXPECT_EQ(std::filesystem::file_size(checked.logs[1].path), checked.logs[1].bytes) << file;
    }
}

// An older log that another program holds open without delete sharing, as MoTeC i2 holds a log it shows, cannot be
// replaced: the converter fails, and the checker says so, with the access advice, and writes nothing.
TEST(WindowsCheck, FailsWhereAnOlderLogIsHeldOpen) {
    test::TempDir dir;
    test::write_file(dir / "stage.tsv", "totalSteps\tspeed\n6\t1.5\n");
    test::write_file(dir / "stage.ld", "older");
    const HANDLE held = ::CreateFileW((dir / "stage.ld").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const FileCheck checked = check_file(dir / "stage.tsv");
    const auto converted = convert_file(dir / "stage.tsv");
    ::CloseHandle(held);
    EXPECT_FALSE(converted.has_value());
    ASSERT_TRUE(checked.failure.has_value());
    EXPECT_TRUE(is_access_denied(checked.failure->error_kind)) << checked.failure->message;
    const std::string block = describe("stage.tsv", checked);
    EXPECT_NE(block.find("Reason: The log stage.ld cannot be written beside the file"), std::string::npos) << block;
    EXPECT_NE(block.find("Advice: Access was denied"), std::string::npos) << block;
    EXPECT_EQ(test::read_file(dir / "stage.ld"), "older");
}

}  // namespace
}  // namespace kestravel::check
