#include <windows.h>

// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include <string>
#include <string_view>

#include "main/platform.hpp"
#include "telemetry/error.hpp"

namespace kestravel::platform {

namespace {

// Returns `text` converted from UTF-8 to UTF-16, or an empty text when it is not valid UTF-8 or memory runs out.
std::wstring widen(const char* text) noexcept {
    try {
        const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
        if (length <= 0) {
            return {};
        }
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length);
        wide.pop_back();
        return wide;
    } catch (...) {
        return {};
    }
}

}  // namespace

bool has_own_console() noexcept {
    // With room for one id the call still returns how many processes there are.
    DWORD first_process = 0;
    return console_is_own(GetConsoleProcessList(&first_process, 1));
}

void hide_console() noexcept {
    if (HWND console = GetConsoleWindow(); console != nullptr && has_own_console()) {
        ShowWindow(console, SW_HIDE);
    }
}

void report_error(const char* message) noexcept {
    print_error_line(message);
    // The console is hidden in window mode when it is the program's own, so the message must also be seen without it.
    const std::wstring wide = widen(message);
    MessageBoxW(nullptr, wide.c_str(), L"Kestravel", MB_OK | MB_ICONERROR);
}

bool open_address(const char* address) noexcept {
    const std::wstring wide = widen(address);
    if (wide.empty()) {
        return false;
    }
    // ShellExecuteW hands the address to the registered browser and returns without waiting for it; values above
    // 32 mean success.
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

std::filesystem::path dropped_path(const char* text) {
    // GLFW hands over UTF-8, which a narrow path would read in the ANSI code page.
    const std::string_view utf8 = text;
    return std::u8string(utf8.begin(), utf8.end());
}

void reap_finished_openers() noexcept {
    // ShellExecuteW leaves no child process of this program behind to collect.
}

}  // namespace kestravel::platform
