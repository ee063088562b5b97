#pragma once

#include <imgui.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/footer_links.hpp"
#include "main/theme.hpp"

namespace kestravel {

// The window's two text styles, both fonts of the current ImGui context's atlas.
struct WindowFonts {
    ImFont* body = nullptr;
    ImFont* heading = nullptr;
};

// Body and heading sizes in pixels at a content scale of 1.
inline constexpr float body_font_size = 16.0F;
inline constexpr float heading_font_size = 26.0F;

// Adds the built-in fonts to `io`'s atlas at the given content scale and makes the body font the default; returns
// both; the atlas still has to be built, and an atlas that cannot take them is a fatal stop.
WindowFonts add_window_fonts(ImGuiIO& io, float scale);

// Returns the window's theme: dark colours and the paddings of its panels, sizes multiplied by `scale`.
ImGuiStyle window_style(float scale);

// The smallest window, in screen pixels at a content scale of 1, at which every text is shown: the status whole
// (wrapped), and the footer's links, with the credits shortened to fit between them. The shell keeps the window at
// least this large; the layout below it still draws no text over other text, leaving out what does not fit.
inline constexpr float minimum_window_width = 320.0F;
inline constexpr float minimum_window_height = 240.0F;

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
// current style's paddings; never fails beyond std::bad_alloc.
FooterLayout layout_footer(ImVec2 origin, ImVec2 size, const WindowFonts& fonts);

// Returns the drop zone of a window at `origin` of `size` above a footer whose top is `footer_top`: the same margin
// from the window's top and sides and from the footer; empty (right below left or bottom above top) when the window
// is too small for one.
Box layout_drop_zone(ImVec2 origin, ImVec2 size, float footer_top);

// Returns the lines of `status` as shown in a window at `origin` of `size` above a footer whose top is `footer_top`:
// each line of the text wrapped at spaces (inside a word where the word alone is too wide) to the drop zone's width,
// centred, the block centred in the drop zone's height as far as it stays in the window above the footer. Lines that
// would reach the footer or leave the window are left out; never fails beyond std::bad_alloc.
std::vector<StatusLine> layout_status(std::string_view status, ImVec2 origin, ImVec2 size, float footer_top,
                                      const WindowFonts& fonts);

// Draws the whole window for one frame as the layouts above place it, the status panel with `status` and the footer
// along the bottom edge over it; returns the address of the link clicked in this frame, or null. Call between
// ImGui::NewFrame and ImGui::Render.
const char* draw_window(std::string_view status, const WindowFonts& fonts);

}  // namespace kestravel
