// Drives the program's window the way Explorer and the user do, for
// scripts/test-stages/70-windows:
//   window_smoke drop INPUT OUTPUT [INPUT OUTPUT...]
//                                    finds the program's window by its title, drops
//                                    each INPUT onto it as WM_DROPFILES in turn and
//                                    waits for its OUTPUT;
//   window_smoke close               asks the window to close (WM_CLOSE).
// Prints what it saw; exits with 0 when everything held, 1 otherwise, 2 on bad usage.
// The icon is checked from the X side: Wine answers no WM_GETICON from another process.

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/poll.hpp"

namespace {

using kestravel::test::poll_until;
using namespace std::chrono_literals;

// The program's window title: a fixed text, which a release's number (0.6.1, say) does not change.
const wchar_t* const title = L"Kestravel v0.6";

// Returns the program's window once it exists, or null after a minute.
HWND program_window() {
    HWND window = nullptr;
    poll_until([&window] { return (window = ::FindWindowW(nullptr, title)) != nullptr; }, 60s, 100ms);
    return window;
}

// Posts `path` to the window as a one-file drop; returns false when the drop cannot be built or posted. A drop's HDROP
// is memory of the receiving process, so the DROPFILES block is written into that process, as fixed memory that
// GlobalLock hands back unchanged.
bool drop_file(HWND window, const std::wstring& path) {
    DWORD process_id = 0;
    ::GetWindowThreadProcessId(window, &process_id);
    const HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process_id);
    if (process == nullptr) {
        return false;
    }
    std::string block(sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t), '\0');  // the list ends with two NULs
    DROPFILES header{};
    header.pFiles = sizeof(DROPFILES);
    header.fWide = TRUE;
    std::memcpy(block.data(), &header, sizeof header);
    std::memcpy(block.data() + sizeof header, path.c_str(), path.size() * sizeof(wchar_t));
    void* remote = ::VirtualAllocEx(process, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    const bool written =
        remote != nullptr && ::WriteProcessMemory(process, remote, block.data(), block.size(), nullptr) != 0;
    ::CloseHandle(process);
    return written && ::PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0) != 0;
}

// Returns whether `path` names an existing, non-empty file.
bool written(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0 &&
           (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0);
}

// Returns 0 when the window showed up and converted each dropped file, 1 otherwise;
// `files` holds pairs of an input and the output it must give.
int drop(wchar_t** files, int count) {
    const HWND window = program_window();
    if (window == nullptr) {
        std::fputs("window smoke: FAILED: no window with the program's title within 60 s\n", stderr);
        return 1;
    }
    std::puts("window smoke: the window with the program's title is open");
    for (int i = 0; i + 1 < count; i += 2) {
        const std::wstring input = files[i];
        const std::wstring output = files[i + 1];
        if (!drop_file(window, input)) {
            std::fputs("window smoke: FAILED: the drop could not be posted\n", stderr);
            return 1;
        }
        if (!poll_until([&output] { return written(output); }, 60s, 100ms)) {
            std::fprintf(stderr,
                         "window smoke: FAILED: a dropped file (%zu characters) was not converted within 60 s\n",
                         input.size());
            return 1;
        }
        std::printf("window smoke: a file dropped as WM_DROPFILES (%zu characters) was converted\n", input.size());
    }
    return 0;
}

// Returns 0 when the window was asked to close, 1 when there is none.
int close_window() {
    const HWND window = program_window();
    if (window == nullptr || ::PostMessageW(window, WM_CLOSE, 0, 0) == 0) {
        std::fputs("window smoke: FAILED: no window to close\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    int status = 2;
    if (arguments != nullptr && count >= 4 && count % 2 == 0 && std::wstring(arguments[1]) == L"drop") {
        status = drop(arguments + 2, count - 2);
    } else if (arguments != nullptr && count == 2 && std::wstring(arguments[1]) == L"close") {
        status = close_window();
    } else {
        std::fputs("usage: window_smoke drop INPUT OUTPUT [INPUT OUTPUT...] | window_smoke close\n", stderr);
    }
    ::LocalFree(arguments);
    return status;
}
