// Whether the program takes its console for its own, asked of the system in the arrangements a driver starts it in:
// this test program runs itself again in each, and the copy reports what it saw through its exit code.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/platform.hpp"
#include "windows/test_copy.hpp"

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
// or did not end within the limit.
DWORD run_copy(const wchar_t* role, DWORD flags) {
    return test::run_copy_of_self(L"ConsoleCopy.Acts", flags, {{role_variable, role}}, copy_limit_ms);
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
