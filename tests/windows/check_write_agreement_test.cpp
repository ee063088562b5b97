// The checker against the converter on Windows where a log meets the file system rather than the telemetry: a name past
// the folder's longest, a folder named like the log, an older log that is read-only or that another program holds; and
// a report that cannot be written. The
// real kestravel.exe and kestravel-check.exe run on one small file in each case and must agree on OK or FAILED (their
// exit statuses); the converter's verdict is held to the case's too, so that a case whose fault was not set up cannot
// pass by agreeing. The POSIX cases (links, attributes, sticky folders) are in tests/reliability.

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace kestravel {
namespace {

// One run of one line: a log named after its file.
constexpr const char* telemetry = "totalSteps\tspeed\n6\t1.5\n12\t1.6\n";

// How long a program may take before the case fails.
constexpr DWORD limit_ms = 60'000;

// An open handle, closed when it goes out of scope.
struct Handle {
    HANDLE handle = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : handle(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

// Returns `narrow`, a path the build wrote in ASCII, as Windows takes it.
std::wstring widened(const std::string& narrow) {
    return std::wstring(narrow.begin(), narrow.end());
}

// Returns the exit status of `program "input"` run in `folder` with its standard streams on NUL, or its output on the
// inheritable `output` when given; 0xFFFF when it could not start or did not end within the limit (it is then ended).
DWORD run(const std::string& program, const std::wstring& input, const std::filesystem::path& folder,
          HANDLE output = nullptr) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                  OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null.handle;
    startup.hStdOutput = output != nullptr ? output : null.handle;
    startup.hStdError = null.handle;
    std::wstring command = L"\"" + widened(program) + L"\" \"" + input + L"\"";
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       folder.wstring().c_str(), &startup, &process) == 0) {
        return 0xFFFF;
    }
    const Handle thread(process.hThread);
    const Handle child(process.hProcess);
    if (WaitForSingleObject(child.handle, limit_ms) != WAIT_OBJECT_0) {
        TerminateProcess(child.handle, 0xFFFF);
        return 0xFFFF;
    }
    DWORD status = 0xFFFF;
    GetExitCodeProcess(child.handle, &status);
    return status;
}

// A case: what it sets up beside `input` (returning whatever it must hold open while the programs run), and whether the
// converter writes the log.
struct Case {
    const char* what;
    std::wstring input;
    std::function<HANDLE(const test::TempDir&)> setup;
    bool converts;
};

TEST(WindowsCheckWriteAgreement, TheCheckerGivesTheConvertersVerdictOnWritingTheLog) {
    const auto older = [](const test::TempDir& dir) {
        test::write_file(dir / "one.ld", "an older log\n");
        return INVALID_HANDLE_VALUE;
    };
    const std::vector<Case> cases{
        {"nothing in the way", L"one.tsv", [](const test::TempDir&) { return INVALID_HANDLE_VALUE; }, true},
        {"an older log", L"one.tsv", older, true},
        {"a log's name of 256 units, past the folder's longest", std::wstring(253, L'a') + L".t",
         [](const test::TempDir&) { return INVALID_HANDLE_VALUE; }, false},
        {"a folder named like the log", L"one.tsv",
         [](const test::TempDir& dir) {
             std::filesystem::create_directory(dir / "one.ld");
             return INVALID_HANDLE_VALUE;
         },
         false},
        {"a read-only older log", L"one.tsv",
         [&](const test::TempDir& dir) {
             older(dir);
             SetFileAttributesW((dir / "one.ld").c_str(), FILE_ATTRIBUTE_READONLY);
             return INVALID_HANDLE_VALUE;
         },
         false},
        {"an older log that another program holds without delete sharing", L"one.tsv",
         [&](const test::TempDir& dir) {
             older(dir);
             return CreateFileW((dir / "one.ld").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_file(dir.path() / c.input, telemetry);
        DWORD checked = 0xFFFF;
        DWORD converted = 0xFFFF;
        std::set<std::string> before;
        std::set<std::string> after_check;
        const std::filesystem::path log = dir / "one.ld";
        std::string older_text;
        {
            const Handle held(c.setup(dir));
            before = dir.entries();
            older_text = std::filesystem::is_regular_file(log) ? test::read_file(log) : std::string();
            checked = run(KESTRAVEL_CHECK_EXE, c.input, dir.path());
            after_check = dir.entries();
            converted = run(KESTRAVEL_EXE, c.input, dir.path());
        }
        SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(after_check, before) << "the checker wrote";
        ASSERT_TRUE(converted == 0 || converted == 1) << converted;
        EXPECT_EQ(converted == 0, c.converts) << "the fault was not set up as meant";
        EXPECT_EQ(checked, converted);
        if (converted != 0 && !older_text.empty()) {
            EXPECT_EQ(test::read_file(log), older_text) << "the failed conversion changed the older log";
        }
    }
}

TEST(WindowsCheckWriteAgreement, TheStatusSaysTheReportCouldNotBeWritten) {
    // A pipe whose reader has gone: the converter's status says lines were lost when every file converts, and that a
    // file failed otherwise; the checker's must say the same.
    test::TempDir dir;
    test::write_file(dir / "one.tsv", telemetry);
    test::write_file(dir / "bad.tsv", "no telemetry\n");
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle reader;
    Handle writer;
    ASSERT_NE(CreatePipe(&reader.handle, &writer.handle, &inherited, 0), 0);
    CloseHandle(reader.handle);
    reader.handle = nullptr;
    for (const wchar_t* input : {L"one.tsv", L"bad.tsv"}) {
        SCOPED_TRACE(std::filesystem::path(input).string());
        const DWORD checked = run(KESTRAVEL_CHECK_EXE, input, dir.path(), writer.handle);
        const DWORD converted = run(KESTRAVEL_EXE, input, dir.path(), writer.handle);
        EXPECT_EQ(converted, std::wstring(input) == L"one.tsv" ? 2U : 1U);
        EXPECT_EQ(checked, converted);
    }
}

}  // namespace
}  // namespace kestravel
