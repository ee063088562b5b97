#include "telemetry/long_path_windows.hpp"

#include <windows.h>

namespace kestravel {
namespace {

// Returns the absolute form of `path` by the system's own rules (the current
// folder of each drive, `.` and `..`, slashes), or `path` itself when it has none.
std::wstring full_path(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return path;
        }
        // A result that did not fit is reported as the size it needs, its terminating zero included; the current folder
        // may change in between.
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

}  // namespace

std::wstring extended_path(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    if (given.empty() || given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)") ||
        given.starts_with(LR"(\??\)")) {
        return given;
    }
    const std::wstring full = full_path(given);
    if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)")) {
        return full;
    }
    if (full.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + full.substr(2);
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return LR"(\\?\)" + full;
    }
    return full;
}

}  // namespace kestravel
