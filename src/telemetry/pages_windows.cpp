#include <windows.h>

#include <new>

#include "telemetry/pages.hpp"

namespace kestravel::pages {

Reservation::Reservation(std::size_t bytes) : bytes_(bytes) {
    if (bytes == 0) {
        return;
    }
    void* const first = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (first == nullptr) {
        throw std::bad_alloc();
    }
    first_ = static_cast<std::byte*>(first);
}

void Reservation::release(std::byte* first, std::size_t) noexcept {
    if (first != nullptr) {
        ::VirtualFree(first, 0, MEM_RELEASE);
    }
}

void Reservation::make_usable(std::size_t offset, std::size_t bytes) {
    // Committed pages count against the system's commit limit, but only those touched take memory.
    if (bytes != 0 && ::VirtualAlloc(first_ + offset, bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        throw std::bad_alloc();
    }
}

}  // namespace kestravel::pages
