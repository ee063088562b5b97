#include "telemetry/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>

namespace kestravel::pages {
namespace {

// Returns `bytes` rounded up to whole pages of the system's size.
std::uintptr_t whole_pages(std::size_t bytes) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

std::byte* map(std::size_t bytes) noexcept {
    // A huge page more than asked is mapped, so that the block can start on a
    // huge page's boundary, and what lies outside the block is given back.
    const std::size_t length = bytes + HUGE_PAGE;
    void* const mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (first + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = start + whole_pages(bytes);
    if (start != first) {
        ::munmap(mapped, start - first);
    }
    if (end != first + length) {
        ::munmap(reinterpret_cast<void*>(end), first + length - end);
    }
    auto* const block = reinterpret_cast<std::byte*>(start);
#if defined(MADV_HUGEPAGE)
    // Only the whole huge pages: a huge page over the block's last partial
    // one would make its unused part resident. Only advice: where huge pages
    // are off, the block stays on small ones.
    ::madvise(block, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
#endif
    return block;
}

void unmap(std::byte* block, std::size_t bytes) noexcept {
    ::munmap(block, whole_pages(bytes));
}

}  // namespace kestravel::pages
