#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "telemetry/error.hpp"

namespace kestravel {

// A file opened for reading, shared so that other programs may still read, write and delete it while it
// is read. It is read, not mapped: reads into one reused buffer took a third to a quarter of the CPU time of scanning a
// mapping (a page fault per ~117 KB, TLB misses on small page-cache pages), and a mapped file that another program
// shortens kills the reader with SIGBUS, where a read just ends early.
class InputFile {
public:
    // Returns the opened file; fails with the system's error, and at once, without waiting for a writer, for anything
    // but a regular file (a folder, a device, a pipe, a socket).
    static Result<InputFile> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Returns the file's size when it was opened: the reader reads no more than that, however the file grows.
    std::uint64_t size() const noexcept { return size_; }

    // Returns how many bytes from byte `offset` on were read into `buffer`, 0 at the end of the file; fails with the
    // system's error. Reads at an offset of their own, so that two threads may read two parts of the file at once.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);

    // Returns whether the file's size and change time are still those it had when it was opened; fails with the
    // system's error. A file rewritten in place at its own size reads as a mix of its versions, which only its change
    // time tells.
    Result<bool> unchanged() const;

private:
    InputFile(std::intptr_t handle, std::uint64_t size, std::uint64_t changed) noexcept
        : handle_(handle), size_(size), changed_(changed) {}

    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
    // The change time at the open, in the system's own units, only ever compared.
    std::uint64_t changed_ = 0;
};

}  // namespace kestravel
