#include "telemetry/pages.hpp"

#include <sys/mman.h>
#include <cstdint>

namespace kestravel::pages {

void advise_huge_pages(std::byte* first, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // Only the huge pages wholly inside: one over an edge would make memory outside the block resident with it.
    const auto begin = reinterpret_cast<std::uintptr_t>(first);
    const std::uintptr_t start = (begin + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = (begin + bytes) / HUGE_PAGE * HUGE_PAGE;
    if (start < end) {
        static_cast<void>(::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(first);
    static_cast<void>(bytes);
#endif
}

}  // namespace kestravel::pages
