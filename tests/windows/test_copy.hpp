#pragma once

// A test program that runs itself again, so that a copy can act in an arrangement the test makes for it (a console
// of its own, none, a prompt's) and report what it saw through its exit code.

#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kestravel::test {

// Returns this program's path as Windows names it.
inline std::wstring own_path() {
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return self;
}

// Returns the exit code of a copy of this program that runs only the test `filter`, started with the creation
// `flags` and with each of `variables` (a name and its value) set for it alone, its console window hidden where it
// gets one; 0 when it could not be started, or did not end within `limit_ms` and was ended.
inline DWORD run_copy_of_self(const wchar_t* filter, DWORD flags,
                              std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> variables,
                              DWORD limit_ms) {
    std::wstring command = L"\"" + own_path() + L"\" --gtest_filter=" + filter;
    bool set = true;
    for (const auto& [name, value] : variables) {
        set = set && SetEnvironmentVariableW(name, value) != 0;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    const BOOL started = set && CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                               nullptr, &startup, &process) != 0;
    for (const auto& variable : variables) {
        SetEnvironmentVariableW(variable.first, nullptr);
    }
    if (!started) {
        return 0;
    }
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, limit_ms) != WAIT_OBJECT_0 ||
        GetExitCodeProcess(process.hProcess, &code) == 0) {
        TerminateProcess(process.hProcess, 1);
        code = 0;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

}  // namespace kestravel::test
