#include "main/arguments.hpp"

#include <windows.h>

#include <shellapi.h>

namespace kestravel {

std::vector<std::filesystem::path> program_arguments(int, char**) {
    // The narrow argv holds the text in the system's ANSI code page, which loses every character outside it; the UTF-16
    // command line loses none.
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::filesystem::path> paths;
    if (arguments == nullptr) {
        return paths;
    }
    for (int i = 1; i < count; ++i) {
        paths.emplace_back(std::wstring(arguments[i]));
    }
    ::LocalFree(arguments);
    return paths;
}

}  // namespace kestravel
