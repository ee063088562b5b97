#include <sys/mman.h>

#include <new>

#include "telemetry/pages.hpp"

namespace kestravel::pages {

Reservation::Reservation(std::size_t bytes) : bytes_(bytes) {
    if (bytes == 0) {
        return;
    }
    // PROT_NONE takes no commit charge even where overcommit is off; MAP_NORESERVE keeps it so as the pages are made
    // usable, in the modes that honour it.
    void* const first = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (first == MAP_FAILED) {
        throw std::bad_alloc();
    }
    first_ = static_cast<std::byte*>(first);
}

void Reservation::release(std::byte* first, std::size_t bytes) noexcept {
    if (first != nullptr) {
        ::munmap(first, bytes);
    }
}

void Reservation::make_usable(std::size_t offset, std::size_t bytes) {
    if (bytes != 0 && ::mprotect(first_ + offset, bytes, PROT_READ | PROT_WRITE) != 0) {
        throw std::bad_alloc();
    }
}

}  // namespace kestravel::pages
