#pragma once

// Memory taken from the system's pages, for blocks large enough that the
// system may back them with huge pages: far fewer page faults for the
// columns of a large table.

#include <cstddef>

namespace kestravel::pages {

// The size of a huge page where the system has them; blocks are taken from
// the pages from this size on, and smaller ones from the heap.
inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Returns at least `bytes` of zeroed memory, advised for huge pages where the
// system allows it, or nullptr when the system gives none.
std::byte* map(std::size_t bytes) noexcept;

// Gives back a block that map returned for the same `bytes`; never fails.
void unmap(std::byte* block, std::size_t bytes) noexcept;

}  // namespace kestravel::pages
