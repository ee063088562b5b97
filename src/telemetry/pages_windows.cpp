#include "telemetry/pages.hpp"

namespace kestravel::pages {

// Windows gives large pages only to accounts holding the "Lock pages in memory" privilege, which drivers' accounts
// lack, and only to memory committed whole at once, so the block stays on ordinary pages.
void advise_huge_pages(std::byte*, std::size_t) noexcept {}

}  // namespace kestravel::pages
