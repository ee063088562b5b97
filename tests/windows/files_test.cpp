#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "motec/output_file.hpp"
#include "support/files.hpp"
#include "support/telemetry_text.hpp"
#include "telemetry/convert.hpp"
#include "telemetry/input_file.hpp"

namespace kestravel {
namespace {

using test::TempDir;
using Names = std::set<std::string>;

// An open Windows file handle, closed when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Returns `path` opened with the given access and sharing, or an invalid handle.
Handle open_shared(const std::filesystem::path& path, DWORD access, DWORD share) {
    return Handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Returns what write_file_replacing returns for `text` written as the file `path`.
Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
    const std::array pieces{std::as_bytes(std::span(text))};
    return write_file_replacing(path, pieces);
}

// The sharing that lets every other program read, write and delete the file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The simulator may still be writing the telemetry, and the user may delete it, while it is read.
TEST(WindowsInputFile, LetsOthersReadWriteAndDeleteWhileOpen) {
    TempDir dir;
    test::write_file(dir / "run.tsv", "totalSteps\n6\n");
    auto input = InputFile::open(dir / "run.tsv");
    ASSERT_TRUE(input.has_value()) << input.error().message;
    EXPECT_TRUE(open_shared(dir / "run.tsv", GENERIC_READ | GENERIC_WRITE, share_all).valid());
    EXPECT_NE(::DeleteFileW((dir / "run.tsv").c_str()), 0) << ::GetLastError();
    std::array<char, 64> buffer{};
    const auto read = input->read_at(0, buffer);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(std::string(buffer.data(), *read), "totalSteps\n6\n");
    // A read at an offset starts there, and one from the end on reads nothing rather than failing.
    const auto later = input->read_at(11, buffer);
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_EQ(std::string(buffer.data(), *later), "6\n");
    const auto at_end = input->read_at(input->size(), buffer);
    ASSERT_TRUE(at_end.has_value()) << at_end.error().message;
    EXPECT_EQ(*at_end, 0U);
}

TEST(WindowsInputFile, ReportsTheWindowsError) {
    TempDir dir;
    const auto missing = InputFile::open(dir / "missing.tsv");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_kind, std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
}

// A console, a device or a pipe may never end or never send a byte, and a folder is no telemetry: each is refused when
// opened, without reading.
TEST(WindowsInputFile, RefusesAtOnceWhatIsNotAFileOnADisk) {
    TempDir dir;
    const std::wstring pipe_name = L"\\\\.\\pipe\\kestravel-test-" + std::to_wstring(::GetCurrentProcessId());
    // A pipe with free instances (one for each open below): opening it connects, and its first byte would never come.
    auto listen = [&pipe_name] {
        return Handle(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096,
                                         4096, 0, nullptr));
    };
    const Handle pipe_for_open = listen();
    const Handle pipe_for_conversion = listen();
    ASSERT_TRUE(pipe_for_open.valid() && pipe_for_conversion.valid()) << ::GetLastError();
    const struct {
        std::filesystem::path path;
        std::string refusal;
    } cases[] = {
        {dir.path(), std::make_error_code(std::errc::is_a_directory).message()},
        {L"NUL", messages::not_a_file},
        {pipe_name, messages::not_a_file},
    };
    for (const auto& [path, refusal] : cases) {
        const auto opened = InputFile::open(path);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_EQ(opened.error().message, refusal) << path;
        // The whole conversion fails the same way, before writing anything.
        const auto converted = convert_file(path);
        ASSERT_FALSE(converted.has_value()) << path;
        EXPECT_EQ(converted.error().message, refusal) << path;
    }
    EXPECT_EQ(dir.entries(), Names{});
}

TEST(WindowsOutputFile, ReplacesAnOlderFileInOneStep) {
    TempDir dir;
    test::write_file(dir / "a.ld", "older");
    ASSERT_TRUE(write_text(dir / "a.ld", "newer").has_value());
    EXPECT_EQ(test::read_file(dir / "a.ld"), "newer");
    EXPECT_EQ(dir.entries(), (Names{"a.ld"}));
}

// A program holding the old log open without delete sharing blocks the replacement: the write fails, and leaves the old
// log and no temporary file.
TEST(WindowsOutputFile, AFailedReplacementLeavesTheOlderFileAndNoTemporary) {
    TempDir dir;
    test::write_file(dir / "a.ld", "older");
    {
        const Handle reader = open_shared(dir / "a.ld", GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader.valid());
        const auto written = write_text(dir / "a.ld", "newer");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().error_kind.category(), std::system_category());
    }
    EXPECT_EQ(test::read_file(dir / "a.ld"), "older");
    EXPECT_EQ(dir.entries(), (Names{"a.ld"}));
}

// A conversion ended between creating its temporary file and marking it for deletion leaves it behind; the first write
// into that folder in a later run removes every such file, whatever log it was for, but never one that a running
// conversion holds, nor anything not named as ours.
TEST(WindowsOutputFile, RemovesItsStaleTemporaryFilesButNoneInUse) {
    TempDir dir;
    for (const char* name : {"a.ld.0123456789abcdef.tmp", "a.ld.fedcba9876543210.tmp", "b.ld.0123456789abcdef.tmp",
                             "a.ld.notours.tmp", "a.ld.0123456789abcdef.tmp.txt"}) {
        test::write_file(dir / name, "left");
    }
    {
        // Held the way a running conversion holds its temporary file.
        const Handle writing = open_shared(dir / "a.ld.fedcba9876543210.tmp", GENERIC_WRITE | DELETE, 0);
        ASSERT_TRUE(writing.valid());
        ASSERT_TRUE(write_text(dir / "a.ld", "newer").has_value());
    }
    EXPECT_EQ(test::read_file(dir / "a.ld"), "newer");
    EXPECT_EQ(dir.entries(),
              (Names{"a.ld", "a.ld.fedcba9876543210.tmp", "a.ld.notours.tmp", "a.ld.0123456789abcdef.tmp.txt"}));
}

// Two conversions of the same input at once rename onto the same name; the system refuses one of them for a moment,
// which must not fail the file.
TEST(WindowsOutputFile, ConcurrentReplacementsOfOneNameAllSucceed) {
    TempDir dir;
    std::vector<std::string> contents;
    for (char fill = 'a'; fill < 'i'; ++fill) {
        contents.emplace_back(std::size_t{1} << 16, fill);
    }
    std::atomic<int> failures = 0;
    for (int round = 0; round < 10; ++round) {
        std::vector<std::jthread> writers;
        for (const std::string& content : contents) {
            writers.emplace_back([&] {
                if (!write_text(dir / "a.ld", content)) {
                    ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_NE(std::ranges::find(contents, test::read_file(dir / "a.ld")), contents.end());
    EXPECT_EQ(dir.entries(), (Names{"a.ld"}));
}

// Names outside every ANSI code page reach the file system intact, and the outputs are named after them.
TEST(WindowsConvertFile, ConvertsAFileWithAUnicodeName) {
    TempDir dir;
    const std::filesystem::path input = dir.path() / L"\u00e9tape \u2713 \U0001F697.tsv";
    const std::string text = test::tsv({{"totalSteps", "speed"}, {"6", "1"}, {"12", "2"}, {"6", "3"}});
    ASSERT_TRUE(write_text(input, text).has_value());
    const auto converted = convert_file(input);
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    for (const wchar_t* name : {L"\u00e9tape \u2713 \U0001F697.run1.ld", L"\u00e9tape \u2713 \U0001F697.run2.ld"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / name)) << std::filesystem::path(name);
    }
}

// A fatal stop's status and message must reach whoever started the program, through the Windows C runtime's quick exit.
TEST(WindowsFatalStop, EndsTheProcessWithStatus101AndItsMessage) {
    EXPECT_EXIT(fatal_stop(messages::internal), testing::ExitedWithCode(101), messages::internal);
}

}  // namespace
}  // namespace kestravel
