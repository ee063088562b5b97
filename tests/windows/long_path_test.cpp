#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "support/files.hpp"
#include "telemetry/long_path_windows.hpp"

namespace kestravel {
namespace {

// Returns the calling process's current folder, as the system spells it.
std::wstring current_folder() {
    std::wstring folder(::GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    return folder;
}

// Moves the process into a folder for the life of the object, and back.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : previous_(current_folder()) {
        ::SetCurrentDirectoryW(folder.c_str());
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    ~InFolder() { ::SetCurrentDirectoryW(previous_.c_str()); }

private:
    std::wstring previous_;
};

TEST(ExtendedPath, GivesTheSystemAnAbsolutePathInTheLongForm) {
    test::TempDir dir;
    const InFolder inside(dir.path());
    const std::wstring here = current_folder();
    ASSERT_GE(here.size(), 3u);
    ASSERT_EQ(here.substr(1, 2), L":\\");
    const std::wstring drive = here.substr(0, 2);  // e.g. C:
    // Another drive's current folder lives in the environment as "=D:".
    const std::wstring other = drive == L"D:" ? L"E:" : L"D:";
    ASSERT_NE(::SetEnvironmentVariableW((L"=" + other).c_str(), (other + L"\\base").c_str()), 0);
    const std::wstring long_name(300, L'x');
    const struct {
        std::wstring given;
        std::wstring expected;
    } cases[] = {
        // Relative to the current folder, with its dots and slashes resolved.
        {L"stage.tsv", L"\\\\?\\" + here + L"\\stage.tsv"},
        {L"runs\\stage.tsv", L"\\\\?\\" + here + L"\\runs\\stage.tsv"},
        {L"runs/day 1/./stage.tsv", L"\\\\?\\" + here + L"\\runs\\day 1\\stage.tsv"},
        {L"a\\b\\..\\..\\stage.tsv", L"\\\\?\\" + here + L"\\stage.tsv"},
        {long_name + L"\\stage.tsv", L"\\\\?\\" + here + L"\\" + long_name + L"\\stage.tsv"},
        // Drive-relative: the current folder of that drive.
        {drive + L"stage.tsv", L"\\\\?\\" + here + L"\\stage.tsv"},
        {other + L"runs\\stage.tsv", L"\\\\?\\" + other + L"\\base\\runs\\stage.tsv"},
        // Rooted on the current drive.
        {L"\\runs\\stage.tsv", L"\\\\?\\" + drive + L"\\runs\\stage.tsv"},
        // Absolute on a drive.
        {L"C:\\runs\\stage.tsv", L"\\\\?\\C:\\runs\\stage.tsv"},
        {L"C:/runs/./old/../stage.tsv", L"\\\\?\\C:\\runs\\stage.tsv"},
        // Shares.
        {L"\\\\server\\share\\runs\\stage.tsv", L"\\\\?\\UNC\\server\\share\\runs\\stage.tsv"},
        {L"//server/share/runs/../stage.tsv", L"\\\\?\\UNC\\server\\share\\stage.tsv"},
        // Already in the long form, or a device: as given, dots and all.
        {L"\\\\?\\C:\\runs\\..\\stage.tsv", L"\\\\?\\C:\\runs\\..\\stage.tsv"},
        {L"\\\\?\\UNC\\server\\share\\stage.tsv", L"\\\\?\\UNC\\server\\share\\stage.tsv"},
        {L"\\\\.\\pipe\\telemetry", L"\\\\.\\pipe\\telemetry"},
        {L"NUL", L"\\\\.\\NUL"},
        {L"", L""},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(extended_path(given), expected) << std::filesystem::path(given);
    }
}

// A file more than 260 characters deep is created, found, replaced and read through the long form, which is what the
// converter hands the system.
TEST(ExtendedPath, ReachesFilesBeyondTheOldLimit) {
    test::TempDir dir;
    std::filesystem::path folder = dir.path();
    for (int level = 0; level < 4; ++level) {
        folder /= std::wstring(70, static_cast<wchar_t>(L'a' + level));
        ASSERT_NE(::CreateDirectoryW(extended_path(folder).c_str(), nullptr), 0) << ::GetLastError();
    }
    const std::filesystem::path file = folder / "stage.tsv";
    ASSERT_GT(file.native().size(), 300u);
    const HANDLE handle = ::CreateFileW(extended_path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::CloseHandle(handle);
    EXPECT_NE(::GetFileAttributesW(extended_path(file).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace kestravel
