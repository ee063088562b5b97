#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "telemetry/error.hpp"

namespace kestravel {

// Writes `pieces`, one after the other, as the file at `path` in one step: they go to a new file in the same folder,
// which then replaces `path`. Returns nothing on success; fails with the system's error, and then leaves no temporary
// file and any older file at `path` untouched.
Result<void> write_file_replacing(const std::filesystem::path& path,
                                  std::span<const std::span<const std::byte>> pieces);

// Removes the named temporary files that writes in this process have not yet renamed or removed, and makes every
// later write fail before it creates one; never fails, and may run on any thread while writes go on. For a program
// about to end on an interrupt; on Windows the system removes such files itself.
void remove_temporaries_for_exit() noexcept;

}  // namespace kestravel
