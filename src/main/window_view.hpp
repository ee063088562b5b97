#pragma once

#include <imgui.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/footer_links.hpp"

namespace kestravel {

// The window's two text styles, both fonts of the current ImGui context's atlas.
struct WindowFonts {
    ImFont* body = nullptr;
    ImFont* heading = nullptr;
};

// The style colour a footer link is drawn in: Dear ImGui 1.86 has no link widget, so a link takes the theme's accent,
// the colour of its active headers.
inline constexpr ImGuiCol link_colour = ImGuiCol_HeaderActive;

// Body and heading sizes in pixels at a content scale of 1.
inline constexpr float body_font_size = 16.0F;
inline constexpr float heading_font_size = 26.0F;

// Adds the built-in fonts to `io`'s atlas at the given content scale and makes the body font the default; returns
// both; the atlas still has to be built, and an atlas that cannot take them is a fatal stop.
WindowFonts add_window_fonts(ImGuiIO& io, float scale);

// A rectangle in screen pixels.
struct Box {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

// One footer item as shown: its text, whole or cut short with "...", and where it goes.
struct ShownItem {
    std::string text;
    Box box;
};

// Where the footer and each of its items go for a window of a given size.
struct FooterLayout {
    Box panel;
    // One entry per footer::items, in the same order; an item without one is left out because it does not fit.
    std::array<std::optional<ShownItem>, footer::items.size()> items;
};

// One line of the status text as shown.
struct StatusLine {
    std::string text;
    Box box;
};

// Returns where the footer's items go in a window at `origin` of `size`, with the body font of `fonts` and the
// current style's paddings and spacing, leaving out or shortening what does not fit so that no item covers another;
// never fails beyond std::bad_alloc.
FooterLayout layout_footer(ImVec2 origin, ImVec2 size, const WindowFonts& fonts);

// Returns the lines of `status` as shown in a window at `origin` of `size`, in the heading font of `fonts`: each line
// of the text wrapped at spaces (inside a word where the word alone is too wide) to the width inside the current
// style's padding, centred on the window's middle, the block centred in the window's whole height, the footer's strip
// included; a line that leaves the window is kept and clipped when drawn. Never fails beyond std::bad_alloc.
std::vector<StatusLine> layout_status(std::string_view status, ImVec2 origin, ImVec2 size, const WindowFonts& fonts);

// Draws the whole window for one frame in the current style: first the status panel over the whole window with
// `status`, then the footer panel along the bottom edge over it; returns the address of the link clicked in this
// frame, or null. Call between ImGui::NewFrame and ImGui::Render.
const char* draw_window(std::string_view status, const WindowFonts& fonts);

}  // namespace kestravel
