#include "motec/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <windows.h>

#include "motec/swept_folders.hpp"
#include "motec/temporary_name.hpp"
#include "telemetry/long_path_windows.hpp"

namespace kestravel {
namespace {

// Set by remove_temporaries_for_exit: from then on no write creates a temporary file.
std::atomic<bool> refusing_writes{false};

// How many times a rename refused for a moment is tried: the waits between them double from 1 ms up to 50 ms, about a
// second in all.
constexpr DWORD replace_attempts = 25;

// Returns the system's own (NT) name of the `\\?\` path `path`, which a rename through a handle takes as its target:
// `\??\C:\...` or `\??\UNC\...`.
std::wstring system_name(const std::wstring& path) {
    return path.starts_with(LR"(\\?\)") ? LR"(\??\)" + path.substr(4) : path;
}

// Removes the temporary files of final names ending with `extension` in `folder` (ending with a backslash) that earlier
// conversions left when they were ended in the moment between creating one and marking it for deletion, the first time
// this process writes such a name there. A conversion still writing holds its file open without sharing, so it cannot
// be opened here and is left alone; so is anything that is not our own name.
void sweep(const std::wstring& folder, std::wstring_view extension) {
    if (!swept_folders::first_time(folder + L"/" + std::wstring(extension))) {
        return;
    }
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = folder + L"*" + std::wstring(extension) + L".*.tmp";
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if (temporary::is_temporary<wchar_t>(found.cFileName, extension)) {
            const HANDLE stale = ::CreateFileW((folder + found.cFileName).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (stale != INVALID_HANDLE_VALUE) {
                ::CloseHandle(stale);
            }
        }
    } while (::FindNextFileW(search, &found) != 0);
    ::FindClose(search);
}

// Returns whether the system will now delete `file` when its last handle closes (`remove`), or keep it; fails on file
// systems that offer no such mark.
bool delete_on_close(HANDLE file, bool remove) noexcept {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Writes `pieces` in order; fails with the system's error, and with an input/output error when the system takes no
// byte without naming one, which would otherwise repeat for ever.
Result<void> write_pieces(HANDLE file, std::span<const std::span<const std::byte>> pieces) {
    for (std::span<const std::byte> bytes : pieces) {
        while (!bytes.empty()) {
            // WriteFile counts in 32 bits, so a large piece goes in several calls.
            const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
            DWORD written = 0;
            if (::WriteFile(file, bytes.data(), wanted, &written, nullptr) == 0) {
                return fail_os(last_error());
            }
            if (written == 0) {
                return fail_os(std::make_error_code(std::errc::io_error));
            }
            bytes = bytes.subspan(written);
        }
    }
    return {};
}

// Writes `pieces` and has them reach the disk; fails with the system's error. NTFS logs the rename that follows but
// not the data, so without the flush a power loss could leave the log's name on a file whose bytes were never written.
Result<void> write_durably(HANDLE file, std::span<const std::span<const std::byte>> pieces) {
    if (Result<void> written = write_pieces(file, pieces); !written) {
        return written;
    }
    return ::FlushFileBuffers(file) != 0 ? Result<void>{} : fail_os(last_error());
}

// Returns whether a replacement that failed with `error` may pass when tried again: another rename onto the same name
// (a second conversion of the same input) or a scanner holding the file denies access only for a moment, while a folder
// in the way denies it for good.
bool may_pass_later(DWORD error, const std::wstring& path) {
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Returns nothing once the open `file` has been renamed over `path`, in its own folder, in one step; fails with the
// system's error when that is refused for good or for about a second. Renaming through the handle keeps the file open,
// so nothing can take or delete it between its last byte and its new name.
Result<void> replace(HANDLE file, const std::wstring& path) {
    const std::wstring name = system_name(path);
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
    std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    for (DWORD attempt = 0;; ++attempt) {
        if (::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(size)) != 0) {
            return {};
        }
        const DWORD error = ::GetLastError();
        if (attempt + 1 == replace_attempts || !may_pass_later(error, path)) {
            return fail_os({static_cast<int>(error), std::system_category()});
        }
        ::Sleep(std::min<DWORD>(DWORD{1} << attempt, 50));
    }
}

// Returns a new temporary file for the final name `file` in `folder`, open for writing and deleting, with its path in
// `temporary_path`; fails with the system's error.
Result<HANDLE> create_temporary(const std::wstring& folder, const std::wstring& file, std::wstring& temporary_path) {
    for (int attempt = 0; attempt < temporary::name_attempts; ++attempt) {
        if (refusing_writes.load()) {
            return fail_os(std::make_error_code(std::errc::operation_canceled));
        }
        temporary_path = folder + temporary::name<wchar_t>(file);
        const HANDLE created = ::CreateFileW(temporary_path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created != INVALID_HANDLE_VALUE) {
            return created;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return fail_os(last_error());
        }
    }
    return fail_os(std::error_code(ERROR_FILE_EXISTS, std::system_category()));
}

// Closes `file`; fails with the system's error, which a network share may give for a delayed write.
Result<void> finish(HANDLE file) {
    return ::CloseHandle(file) != 0 ? Result<void>{} : fail_os(last_error());
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& path,
                                  std::span<const std::span<const std::byte>> pieces) {
    const std::wstring target = extended_path(path);
    const std::size_t slash = target.find_last_of(L'\\');
    const std::wstring folder = target.substr(0, slash + 1);
    const std::wstring file = target.substr(slash + 1);
    // Windows refuses to rename over a read-only older log, but only after the log is written and the rename tried for
    // a second; Wine lets it through. Asked first, it is refused at once, everywhere, as the checker says.
    if (const DWORD older = ::GetFileAttributesW(target.c_str());
        older != INVALID_FILE_ATTRIBUTES && (older & FILE_ATTRIBUTE_READONLY) != 0) {
        return fail_os(std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
    }
    sweep(folder, temporary::extension<wchar_t>(file));
    std::wstring temporary_path;
    auto created = create_temporary(folder, file, temporary_path);
    if (!created) {
        return std::unexpected(std::move(created.error()));
    }
    HANDLE handle = *created;
    // Marked for deletion before its first byte, the temporary file lives only as long as its handle: a failure,
    // Ctrl-C, a closed console or a killed process all leave the system to remove it. Wine and older Windows 10 can not
    // mark it as it is created, so one ended in between stays until a later run first writes into the folder (above).
    // Where a file system offers no such mark, a failure still deletes it below.
    const bool marked = delete_on_close(handle, true);
    Result<void> written = write_durably(handle, pieces);
    // One rename swaps the complete log in, so no reader ever sees a half-written file under its name; it must outlive
    // the mark.
    if (written && marked && !delete_on_close(handle, false)) {
        written = fail_os(last_error());
    }
    if (written) {
        written = replace(handle, target);
        if (!written && marked) {
            delete_on_close(handle, true);
        }
    }
    // A failed delayed write is still reported, though the log then has its name already.
    if (Result<void> closed = finish(handle); !closed && written) {
        written = std::move(closed);
    }
    if (!written && !marked) {
        ::DeleteFileW(temporary_path.c_str());
    }
    return written;
}

void remove_temporaries_for_exit() noexcept {
    // Every temporary file is marked for deletion while it is written, so the system removes it as the program ends;
    // only the refusal is left to do.
    refusing_writes.store(true);
}

}  // namespace kestravel
