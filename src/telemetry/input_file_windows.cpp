#include "telemetry/input_file.hpp"

#include <algorithm>

#include <windows.h>

#include "telemetry/long_path_windows.hpp"

namespace kestravel {
namespace {

// Returns the Windows handle kept in the portable handle field.
HANDLE as_handle(std::intptr_t handle) noexcept {
    return reinterpret_cast<HANDLE>(handle);
}

// The portable handle field's value for "no file", as the header's default.
const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

// Returns the change time of `handle`'s file in 100-nanosecond units, or its last write time where the file system
// keeps no change time (FAT, whose times move in steps of two seconds); fails with the system's error.
Result<std::uint64_t> change_time(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        return fail_os(last_error());
    }
    return static_cast<std::uint64_t>(basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime.QuadPart
                                                                     : basic.LastWriteTime.QuadPart);
}

}  // namespace

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    // Sharing everything lets the simulator go on writing the file, and lets
    // the user delete or replace it, while it is read. Backup semantics open a
    // folder too, so that it is refused as a folder rather than as access denied.
    const HANDLE handle =
        ::CreateFileW(extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail_os(last_error());
    }
    InputFile file(reinterpret_cast<std::intptr_t>(handle), 0, 0);
    // A pipe, a console or another device may never end, or wait for ever for its first byte: only files on a disk are
    // read.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return fail(messages::not_a_file);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0) {
        return fail_os(last_error());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fail_os(std::make_error_code(std::errc::is_a_directory));
    }
    file.size_ = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    auto changed = change_time(handle);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    file.changed_ = *changed;
    return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_), changed_(other.changed_) {
    other.handle_ = no_handle;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) {
            ::CloseHandle(as_handle(handle_));
        }
        handle_ = other.handle_;
        size_ = other.size_;
        changed_ = other.changed_;
        other.handle_ = no_handle;
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ != no_handle) {
        ::CloseHandle(as_handle(handle_));
    }
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<char> buffer) {
    // The file's own position, set first, rather than an offset in OVERLAPPED: Wine answers every read given an
    // OVERLAPPED with a round trip to its server, one a read, and the exe spent its wall time waiting.
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (::SetFilePointerEx(as_handle(handle_), at, nullptr, FILE_BEGIN) == 0) {
        return fail_os(last_error());
    }
    // ReadFile counts in 32 bits; a shorter read is fine for a caller that loops.
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), DWORD{1} << 30));
    DWORD got = 0;
    if (::ReadFile(as_handle(handle_), buffer.data(), wanted, &got, nullptr) == 0) {
        return fail_os(last_error());
    }
    return static_cast<std::size_t>(got);
}

Result<bool> InputFile::unchanged() const {
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(as_handle(handle_), &size) == 0) {
        return fail_os(last_error());
    }
    auto changed = change_time(as_handle(handle_));
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    return static_cast<std::uint64_t>(size.QuadPart) == size_ && *changed == changed_;
}

}  // namespace kestravel
