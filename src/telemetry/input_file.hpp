#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "telemetry/error.hpp"

namespace kestravel {

// A file opened for reading front to back, shared so that other programs may
// still read, write and delete it while it is read.
class InputFile {
public:
    // Returns the opened file; fails with the system's error, and at once,
    // without waiting for a writer, for anything but a regular file (a folder,
    // a device, a pipe, a socket).
    static Result<InputFile> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Returns the file's size when it was opened; used only as a sizing hint.
    std::uint64_t size() const noexcept { return size_; }

    // Returns how many bytes were read into `buffer`, 0 at the end of the file;
    // fails with the system's error.
    Result<std::size_t> read(std::span<char> buffer);

private:
    InputFile(std::intptr_t handle, std::uint64_t size) noexcept : handle_(handle), size_(size) {}

    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace kestravel
