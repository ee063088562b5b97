#include "main/window_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "main/embedded.hpp"
#include "telemetry/error.hpp"

namespace kestravel {

namespace {

// Returns the colour 0xRRGGBB with the given opacity as ImGui takes it.
ImVec4 colour(unsigned rgb, float alpha = 1.0F) {
    constexpr float channel_max = 255.0F;
    return {static_cast<float>((rgb >> 16U) & 0xFFU) / channel_max,
            static_cast<float>((rgb >> 8U) & 0xFFU) / channel_max, static_cast<float>(rgb & 0xFFU) / channel_max,
            alpha};
}

// Returns the font `ttf` added to `io`'s atlas at `size` pixels; the atlas only borrows the bytes, which live as long
// as the program. A font the atlas refuses is a fatal stop.
ImFont* add_font(ImGuiIO& io, std::span<const unsigned char> ttf, float size) {
    if (ttf.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fatal_stop("A built-in font is too large");
    }
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    // Whole-pixel glyph positions keep small text crisp; the extra horizontal oversampling keeps it even.
    config.PixelSnapH = true;
    config.OversampleH = 3;
    config.OversampleV = 1;
    // ImGui takes a mutable pointer for fonts it owns; with FontDataOwnedByAtlas false it never writes or frees it.
    ImFont* font = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()), static_cast<int>(ttf.size()),
                                                  std::round(size), &config);
    if (font == nullptr) {
        fatal_stop("A built-in font could not be loaded");
    }
    return font;
}

// Returns the screen rectangle of the item drawn last.
Box last_item_box() {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    return {min.x, min.y, max.x, max.y};
}

// Returns the footer's height: one line of body text between the panel's paddings, and never less than 20 pixels.
float footer_height(const WindowFonts& fonts) {
    return std::max(fonts.body->FontSize + 2 * ImGui::GetStyle().WindowPadding.y, 20.0F);
}

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                         ImGuiWindowFlags_NoScrollWithMouse;

// Draws the status panel over the whole display with `status` in the heading font, each line centred and the block
// centred in the full window height.
void draw_status_panel(std::string_view status, const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // Only this panel stays behind when clicked: the footer, begun later, must keep drawing over its bottom strip.
    ImGui::Begin("status", nullptr, panel_flags | ImGuiWindowFlags_NoBringToFrontOnFocus);

    const ImGuiStyle& style = ImGui::GetStyle();
    const float inset = style.WindowPadding.x * 1.5F;
    // The drop zone keeps equal margins at top and bottom so that its centre is the window's centre, where the text
    // is; the bottom margin clears the footer.
    const float margin = footer_height(fonts) + inset;
    const ImVec2 zone_min{viewport->Pos.x + inset, viewport->Pos.y + margin};
    const ImVec2 zone_max{viewport->Pos.x + viewport->Size.x - inset, viewport->Pos.y + viewport->Size.y - margin};
    if (zone_max.x > zone_min.x && zone_max.y > zone_min.y) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->AddRectFilled(zone_min, zone_max, ImGui::GetColorU32(ImGuiCol_ChildBg), style.ChildRounding);
        draw->AddRect(zone_min, zone_max, ImGui::GetColorU32(ImGuiCol_Border), style.ChildRounding, 0,
                      style.ChildBorderSize);
    }

    ImGui::PushFont(fonts.heading);
    const float line_height = ImGui::GetTextLineHeight();
    const auto line_count = static_cast<float>(std::ranges::count(status, '\n') + 1);
    float top = std::floor((viewport->Size.y - line_count * line_height) / 2);
    for (std::string_view rest = status;;) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) {
            const float width = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
            ImGui::SetCursorPos({std::floor((viewport->Size.x - width) / 2), top});
            ImGui::TextUnformatted(line.data(), line.data() + line.size());
        }
        top += line_height;
        if (end == rest.size()) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    ImGui::PopFont();
    ImGui::End();
}

// Draws the footer along the bottom edge: the plugin link and the credits against the left edge, and from the right
// edge leftwards the community link, the separator and the log viewer link; returns the clicked address and where
// everything went.
FrameOutcome draw_footer(const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float height = footer_height(fonts);
    ImGui::SetNextWindowPos({viewport->Pos.x, viewport->Pos.y + viewport->Size.y - height});
    ImGui::SetNextWindowSize({viewport->Size.x, height});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(theme::footer_background));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(theme::body_text));
    ImGui::Begin("footer", nullptr, panel_flags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PushFont(fonts.body);

    FrameOutcome outcome;
    const ImVec2 origin = ImGui::GetWindowPos();
    outcome.footer.panel = {origin.x, origin.y, origin.x + viewport->Size.x, origin.y + height};
    // The window clips its drawing inside its padding; the separator runs from edge to edge.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect(origin, {origin.x + viewport->Size.x, origin.y + height});
    draw->AddLine({origin.x, origin.y + 0.5F}, {origin.x + viewport->Size.x, origin.y + 0.5F},
                  ImGui::GetColorU32(ImGuiCol_Separator));
    draw->PopClipRect();

    // The row's pieces touch: the credits text carries its own leading space.
    const float row_top = style.WindowPadding.y;
    ImGui::SetCursorPos({style.WindowPadding.x, row_top});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
    const char* clicked = hyperlink(footer::plugin_link);
    outcome.footer.plugin_link = last_item_box();
    ImGui::SameLine();
    ImGui::TextUnformatted(footer::credits);
    outcome.footer.credits = last_item_box();
    ImGui::PopStyleVar();

    // Laid out from the right edge leftwards, each item's left edge found from its width.
    float right = viewport->Size.x - style.WindowPadding.x;
    const auto place_leftwards = [&](const char* text) {
        right -= ImGui::CalcTextSize(text).x;
        ImGui::SetCursorPos({std::floor(right), row_top});
        right = std::floor(right) - style.ItemSpacing.x;
    };
    place_leftwards(footer::community_link.label);
    if (const char* address = hyperlink(footer::community_link)) {
        clicked = address;
    }
    outcome.footer.community_link = last_item_box();
    place_leftwards(footer::separator);
    ImGui::TextUnformatted(footer::separator);
    outcome.footer.separator = last_item_box();
    place_leftwards(footer::viewer_link.label);
    if (const char* address = hyperlink(footer::viewer_link)) {
        clicked = address;
    }
    outcome.footer.viewer_link = last_item_box();

    ImGui::PopFont();
    ImGui::End();
    ImGui::PopStyleColor(2);
    outcome.clicked_address = clicked;
    return outcome;
}

}  // namespace

WindowFonts add_window_fonts(ImGuiIO& io, float scale) {
    WindowFonts fonts;
    fonts.body = add_font(io, embedded::body_font_ttf, body_font_size * scale);
    fonts.heading = add_font(io, embedded::heading_font_ttf, heading_font_size * scale);
    io.FontDefault = fonts.body;
    return fonts;
}

ImGuiStyle window_style(float scale) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = {14, 7};
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 10;
    style.ChildBorderSize = 1;
    style.ItemSpacing = {8, 4};
    style.ScaleAllSizes(scale);

    ImVec4* colours = style.Colors;
    colours[ImGuiCol_WindowBg] = colour(theme::status_background);
    colours[ImGuiCol_ChildBg] = colour(0xFFFFFF, 0.025F);
    colours[ImGuiCol_Border] = colour(theme::drop_zone_border);
    colours[ImGuiCol_Separator] = colour(theme::footer_separator);
    colours[ImGuiCol_Text] = colour(theme::heading_text);
    return style;
}

const char* hyperlink(const footer::Link& link) {
    const ImVec2 position = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(link.label);
    const bool clicked = ImGui::InvisibleButton(link.label, size);
    const bool hovered = ImGui::IsItemHovered();
    const ImU32 link_colour = ImGui::GetColorU32(colour(hovered ? theme::link_hovered : theme::link));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(position, link_colour, link.label);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // Half a pixel down from a whole row puts the one-pixel line on exactly one row of pixels.
        const float underline = std::floor(position.y + ImGui::GetFont()->Ascent + 2) + 0.5F;
        draw->AddLine({position.x, underline}, {position.x + size.x, underline}, link_colour);
    }
    return clicked ? link.address : nullptr;
}

FrameOutcome draw_window(std::string_view status, const WindowFonts& fonts) {
    draw_status_panel(status, fonts);
    return draw_footer(fonts);
}

}  // namespace kestravel
