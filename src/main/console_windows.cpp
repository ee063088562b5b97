#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "main/console.hpp"

namespace kestravel {
namespace {

// The console's output code page before the program changed it; 0 when unchanged.
UINT original_code_page = 0;

// Gives the shared console its code page back, so that the command prompt the program ran in reads as before; never
// fails.
void restore_code_page() {
    if (original_code_page != 0) {
        ::SetConsoleOutputCP(original_code_page);
    }
}

}  // namespace

void prepare_standard_streams() {
    // In text mode the C runtime writes every line feed as a carriage return and a line feed; binary mode writes the
    // bytes as they are.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console decodes bytes in its own code page: set it to UTF-8 while the program runs. A file or pipe gets the
    // UTF-8 bytes untouched.
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 ||
        ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0) {
        const UINT before = ::GetConsoleOutputCP();
        if (before != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8) != 0) {
            original_code_page = before;
            std::atexit(restore_code_page);
        }
    }
}

bool write_text(std::FILE* out, std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool flushed = std::fflush(out) == 0;
    return written && flushed;
}

std::string path_text(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    const int wide_size = static_cast<int>(wide.size());
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, text.data(), size, nullptr, nullptr);
    return text;
}

}  // namespace kestravel
