#include "telemetry/pages.hpp"

#include <windows.h>

namespace kestravel::pages {

// Large pages on Windows need a privilege that users lack, so blocks stay on
// ordinary pages, committed at once and filled in on first touch.
std::byte* map(std::size_t bytes) noexcept {
    return static_cast<std::byte*>(::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap(std::byte* block, std::size_t) noexcept {
    ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace kestravel::pages
