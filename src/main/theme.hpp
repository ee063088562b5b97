#pragma once

// The window's colours as 0xRRGGBB, shared by the theme and by whoever looks for them on screen.
namespace kestravel::theme {
inline constexpr unsigned status_background = 0x16191F;
// At least 3:1 against the status background and the zone's own fill, so that the zone reads as a place to drop.
inline constexpr unsigned drop_zone_border = 0x69717D;
inline constexpr unsigned footer_background = 0x0F1115;
inline constexpr unsigned footer_separator = 0x262B33;
inline constexpr unsigned heading_text = 0xE9ECF0;
inline constexpr unsigned body_text = 0x9AA3AE;
inline constexpr unsigned link = 0x58A6FF;
inline constexpr unsigned link_hovered = 0x8CC4FF;
}  // namespace kestravel::theme
