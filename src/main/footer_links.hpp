#pragma once

#include <array>

#include "main/texts.hpp"

// The footer's items and the pages its links open; every outside address of the program is here.
namespace kestravel::footer {

// Which end of the footer an item keeps to.
enum class Side {
    // The credits row, from the left edge: its pieces touch, and it is cut short before the other side.
    left,
    // Packed against the right edge at the style's spacing; the item furthest right is the last to be left out.
    right,
};

// One piece of the footer: a link when it has an address, else plain text.
struct Item {
    const char* text;
    const char* address;  // null for plain text
    Side side;
    // Cut short with "..." where it does not fit, rather than left out.
    bool shortens = false;
    // Shown only between two shown items of its side.
    bool separates = false;
};

// The footer from left to right; layout, drawing and the tests all follow this list.
inline constexpr std::array items{
    Item{texts::plugin_name, "https://www.kegetys.fi/NGP.html", Side::left},
    Item{texts::credits, nullptr, Side::left, true},
    Item{"MoTeC",
         "https://www.motec.com.au/ResourceDownload/DownloadPayload"
         "?ResourceTypeName=Software&ResourceName=i2p.x64Release&Version=01.01.05.0192",
         Side::right},
    Item{"|", nullptr, Side::right, false, true},
    Item{"rallysimfans.hu", "https://rallysimfans.hu/rbr/index.php", Side::right},
};

}  // namespace kestravel::footer
