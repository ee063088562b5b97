#include "telemetry/input_file.hpp"

#include <algorithm>

#include <windows.h>

namespace kestravel {
namespace {

// Returns the calling thread's last Windows error as a system error code.
std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Returns the Windows handle kept in the portable handle field.
HANDLE as_handle(std::intptr_t handle) noexcept {
    return reinterpret_cast<HANDLE>(handle);
}

// The portable handle field's value for "no file", as the header's default.
const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

}  // namespace

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    // Sharing everything lets the simulator go on writing the file, and lets
    // the user delete or replace it, while it is read.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail_os(last_error());
    }
    std::uint64_t size = 0;
    LARGE_INTEGER file_size{};
    if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileSizeEx(handle, &file_size) != 0) {
        size = static_cast<std::uint64_t>(file_size.QuadPart);
    }
    return InputFile(reinterpret_cast<std::intptr_t>(handle), size);
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
    other.handle_ = no_handle;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) {
            ::CloseHandle(as_handle(handle_));
        }
        handle_ = other.handle_;
        size_ = other.size_;
        other.handle_ = no_handle;
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ != no_handle) {
        ::CloseHandle(as_handle(handle_));
    }
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
    // ReadFile counts in 32 bits; a shorter read is fine for a caller that loops.
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), DWORD{1} << 30));
    DWORD got = 0;
    if (::ReadFile(as_handle(handle_), buffer.data(), wanted, &got, nullptr) == 0) {
        // A pipe whose writer has gone is the end of the input, not a failure.
        if (::GetLastError() == ERROR_BROKEN_PIPE) {
            return std::size_t{0};
        }
        return fail_os(last_error());
    }
    return static_cast<std::size_t>(got);
}

}  // namespace kestravel
