// Whether the program takes its console for its own, asked of the system in the arrangements a driver starts it in:
// this test program runs itself again in each, and the copy reports what it saw through its exit code.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/platform.hpp"

namespace kestravel {
namespace {

// Set in a copy of this program to what it must do: "report" what it sees, or act as a "prompt" that starts a
// reporting copy on its own console.
constexpr const wchar_t* role_variable = L"KESTRAVEL_CONSOLE_ROLE";
// A reporting copy ends with this plus 1 when its console is its own, plus 0 when not; anything else means it never
// got to report.
constexpr DWORD reported = 100;
constexpr DWORD copy_limit_ms = 60'000;

// Returns the exit code of a copy of this program started with `flags` in `role`, or 0 when it could not be started
// or did not end within the limit. Its console window, where it gets one, is created hidden.
DWORD run_copy(const wchar_t* role, DWORD flags) {
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring command = L"\"" + self + L"\" --gtest_filter=ConsoleCopy.Acts";
    if (SetEnvironmentVariableW(role_variable, role) == 0) {
        return 0;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(role_variable, nullptr);
    if (started == 0) {
        return 0;
    }
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, copy_limit_ms) != WAIT_OBJECT_0 ||
        GetExitCodeProcess(process.hProcess, &code) == 0) {
        TerminateProcess(process.hProcess, 1);
        code = 0;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// What a copy does; in the test run itself it has nothing to do.
TEST(ConsoleCopy, Acts) {
    wchar_t role[16] = {};
    const DWORD length = GetEnvironmentVariableW(role_variable, role, 16);
    if (length == 0 || length >= 16) {
        GTEST_SKIP() << "only a copy started by the cases below acts";
    }
    if (std::wstring(role) == L"prompt") {
        // Started on a console of its own, it starts the reporting copy on that same console, as a prompt does.
        std::exit(static_cast<int>(run_copy(L"report", 0)));
    }
    std::exit(static_cast<int>(reported + (platform::has_own_console() ? 1 : 0)));
}

TEST(Console, IsTheProgramsOwnOnlyWhenMadeForIt) {
    struct Case {
        const char* arrangement;
        const wchar_t* role;
        DWORD flags;
        bool own;
    };
    const std::vector<Case> cases{
        {"started from the desktop, on a console made for it", L"report", CREATE_NEW_CONSOLE, true},
        {"started from a prompt, on the prompt's console", L"prompt", CREATE_NEW_CONSOLE, false},
        {"started without a console", L"report", DETACHED_PROCESS, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_copy(c.role, c.flags), reported + (c.own ? 1 : 0)) << c.arrangement;
    }
}

}  // namespace
}  // namespace kestravel
