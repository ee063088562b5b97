#include "motec/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include <windows.h>

namespace kestravel {
namespace {

// Returns the calling thread's last Windows error as a system error code.
std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Returns a name no other conversion, thread or process is likely to pick;
// creation with CREATE_NEW settles the rare clash.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::uint64_t tag =
        random() ^ (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::GetCurrentProcessId());
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring suffix = L".";
    for (int shift = 60; shift >= 0; shift -= 4) {
        suffix += digits[(tag >> shift) & 0xF];
    }
    suffix += L".tmp";
    std::filesystem::path temporary = path;
    temporary += suffix;
    return temporary;
}

// Returns nothing once every byte is written; fails with the system's error.
Result<void> write_all(HANDLE file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits, so a large piece goes in several calls.
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
        DWORD written = 0;
        if (::WriteFile(file, bytes.data(), wanted, &written, nullptr) == 0) {
            return fail_os(last_error());
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

// Returns whether a replacement that failed with `error` may pass when tried
// again: another rename onto the same name (a second conversion of the same
// input) or a scanner holding the file denies access only for a moment, while
// a folder in the way denies it for good.
bool may_pass_later(DWORD error, const std::filesystem::path& path) {
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Returns nothing once `temporary` has replaced `path` in one rename; fails
// with the system's error when that is refused for good or for about a second.
Result<void> replace(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    for (DWORD attempt = 0;; ++attempt) {
        if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return {};
        }
        const DWORD error = ::GetLastError();
        if (attempt == 24 || !may_pass_later(error, path)) {
            return fail_os({static_cast<int>(error), std::system_category()});
        }
        ::Sleep(std::min<DWORD>(DWORD{1} << attempt, 50));
    }
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& path,
                                  std::span<const std::span<const std::byte>> pieces) {
    std::filesystem::path temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_beside(path);
        file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt == 8)) {
            return fail_os(last_error());
        }
    }
    Result<void> written;
    for (const auto piece : pieces) {
        if (written = write_all(file, piece); !written) {
            break;
        }
    }
    // Closing can report a failed delayed write (on network shares).
    if (::CloseHandle(file) == 0 && written) {
        written = fail_os(last_error());
    }
    // One rename swaps the complete log in, so no reader ever sees a half-written file under its name.
    if (written) {
        written = replace(temporary, path);
    }
    if (!written) {
        ::DeleteFileW(temporary.c_str());
    }
    return written;
}

}  // namespace kestravel
