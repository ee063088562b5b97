#pragma once

// Advice to the system on the pages behind the table's column block.

#include <cstddef>

namespace kestravel::pages {

// The size of a huge page on the systems that have them (x86-64's 2 MiB).
inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Asks the system to back the whole huge pages inside [first, first + bytes) with huge pages; only advice, so where
// the system has none or declines, the memory stays on ordinary pages. Never fails.
void advise_huge_pages(std::byte* first, std::size_t bytes) noexcept;

}  // namespace kestravel::pages
