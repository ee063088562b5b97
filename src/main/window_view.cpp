#include "main/window_view.hpp"

#include <algorithm>
#include <cfloat>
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

// Returns the width of `text` in `font` at its own size, rounded up to whole pixels as ImGui sizes a text item.
float text_width(const ImFont* font, std::string_view text) {
    return std::ceil(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x);
}

// Returns the footer's height: one line of body text between the panel's paddings, and never less than 20 pixels.
float footer_height(const WindowFonts& fonts) {
    return std::max(fonts.body->FontSize + 2 * ImGui::GetStyle().WindowPadding.y, 20.0F);
}

// Returns the inset of the drop zone from the window's sides.
float drop_zone_inset() {
    return ImGui::GetStyle().WindowPadding.x * 1.5F;
}

// Returns whether `c` continues a UTF-8 sequence rather than starting a character.
bool continues_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Returns `text` whole when it is at most `available` pixels wide in `font`, else its longest start that fits with
// "..." after it (a character is never split), else nothing.
std::string elide(const ImFont* font, std::string_view text, float available) {
    if (text.empty() || text_width(font, text) <= available) {
        return std::string(text);
    }
    for (std::size_t end = text.size() - 1; end > 0; --end) {
        if (continues_character(text[end])) {
            continue;
        }
        std::string cut(text.substr(0, end));
        while (cut.ends_with(' ')) {
            cut.pop_back();
        }
        if (cut.find_first_not_of(' ') == std::string::npos) {
            break;
        }
        if (cut += "..."; text_width(font, cut) <= available) {
            return cut;
        }
    }
    return {};
}

// Moves the longest starts of `word` that are at most `width` pixels wide in `font` (each at least one character)
// into `lines` until the rest fits, which stays in `word`.
void break_word(const ImFont* font, std::string& word, float width, std::vector<std::string>& lines) {
    while (text_width(font, word) > width) {
        std::size_t end = 1;
        for (std::size_t next = 1; next < word.size(); ++next) {
            if (continues_character(word[next])) {
                continue;
            }
            if (text_width(font, std::string_view(word).substr(0, next)) > width) {
                break;
            }
            end = next;
        }
        while (end < word.size() && continues_character(word[end])) {
            ++end;
        }
        if (end >= word.size()) {
            return;
        }
        lines.push_back(word.substr(0, end));
        word.erase(0, end);
    }
}

// Appends `line` to `lines` wrapped at spaces to `width` pixels in `font`, breaking a word that alone is wider; an
// empty line stays one empty line.
void wrap_line(const ImFont* font, std::string_view line, float width, std::vector<std::string>& lines) {
    std::string current;
    for (std::size_t start = 0; start <= line.size();) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        std::string word(line.substr(start, end - start));
        start = end + 1;
        if (word.empty()) {
            continue;
        }
        if (std::string joined = current.empty() ? word : current + " " + word; text_width(font, joined) <= width) {
            current = std::move(joined);
            continue;
        }
        if (!current.empty()) {
            lines.push_back(std::move(current));
        }
        break_word(font, word, width, lines);
        current = std::move(word);
    }
    lines.push_back(std::move(current));
}

// Returns the lines of `status` wrapped to `width` pixels in `font`.
std::vector<std::string> wrap_status(const ImFont* font, std::string_view status, float width) {
    std::vector<std::string> lines;
    for (std::string_view rest = status;;) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        wrap_line(font, rest.substr(0, end), width, lines);
        if (end == rest.size()) {
            return lines;
        }
        rest.remove_prefix(end + 1);
    }
}

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                         ImGuiWindowFlags_NoScrollWithMouse;

// Draws the drop zone: a rounded box with equal margins at top and bottom, so that its centre is the window's centre
// where the status is; the bottom margin clears the footer.
void draw_drop_zone(const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float inset = drop_zone_inset();
    const float margin = footer_height(fonts) + inset;
    const ImVec2 zone_min{viewport->Pos.x + inset, viewport->Pos.y + margin};
    const ImVec2 zone_max{viewport->Pos.x + viewport->Size.x - inset, viewport->Pos.y + viewport->Size.y - margin};
    if (zone_max.x > zone_min.x && zone_max.y > zone_min.y) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->AddRectFilled(zone_min, zone_max, ImGui::GetColorU32(ImGuiCol_ChildBg), style.ChildRounding);
        draw->AddRect(zone_min, zone_max, ImGui::GetColorU32(ImGuiCol_Border), style.ChildRounding, 0,
                      style.ChildBorderSize);
    }
}

// Draws the status panel over the whole display with the drop zone and `lines` in the heading font.
void draw_status_panel(const std::vector<StatusLine>& lines, const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // Only this panel stays behind when clicked: the footer, begun later, must keep drawing over its bottom strip.
    ImGui::Begin("status", nullptr, panel_flags | ImGuiWindowFlags_NoBringToFrontOnFocus);
    draw_drop_zone(fonts);
    ImGui::PushFont(fonts.heading);
    for (const StatusLine& line : lines) {
        if (!line.text.empty()) {
            ImGui::SetCursorScreenPos({line.box.left, line.box.top});
            ImGui::TextUnformatted(line.text.data(), line.text.data() + line.text.size());
        }
    }
    ImGui::PopFont();
    ImGui::End();
}

// Draws `text` at `box`, as a link to `link` when one is given; returns the address clicked in this frame, or null.
const char* draw_item(const std::optional<Box>& box, const char* text, const footer::Link* link = nullptr) {
    if (!box) {
        return nullptr;
    }
    ImGui::SetCursorScreenPos({box->left, box->top});
    if (link != nullptr) {
        return hyperlink(*link);
    }
    ImGui::TextUnformatted(text);
    return nullptr;
}

// Draws the footer along the bottom edge as `layout` places it; returns the clicked address, or null.
const char* draw_footer(const FooterLayout& layout, const WindowFonts& fonts) {
    const Box& panel = layout.panel;
    ImGui::SetNextWindowPos({panel.left, panel.top});
    ImGui::SetNextWindowSize({panel.right - panel.left, panel.bottom - panel.top});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(theme::footer_background));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(theme::body_text));
    ImGui::Begin("footer", nullptr, panel_flags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PushFont(fonts.body);
    // The window clips its drawing inside its padding; the separator runs from edge to edge.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect({panel.left, panel.top}, {panel.right, panel.bottom});
    draw->AddLine({panel.left, panel.top + 0.5F}, {panel.right, panel.top + 0.5F},
                  ImGui::GetColorU32(ImGuiCol_Separator));
    draw->PopClipRect();

    const char* clicked = draw_item(layout.plugin_link, nullptr, &footer::plugin_link);
    draw_item(layout.credits_box, layout.credits.c_str());
    for (const char* address : {draw_item(layout.community_link, nullptr, &footer::community_link),
                                draw_item(layout.separator, footer::separator),
                                draw_item(layout.viewer_link, nullptr, &footer::viewer_link)}) {
        clicked = address != nullptr ? address : clicked;
    }
    ImGui::PopFont();
    ImGui::End();
    ImGui::PopStyleColor(2);
    return clicked;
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

// Places the links group from `right` leftwards on the row at `top`, no further left than `left_edge`: the community
// link, then the separator and the log viewer link, which go together or not at all. Moves `right` to where the free
// space before the group ends.
void place_links_group(FooterLayout& layout, const ImFont* font, float top, float left_edge, float& right) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const auto place_leftwards = [&](const char* text) -> std::optional<Box> {
        const float width = text_width(font, text);
        const float left = std::floor(right - width);
        if (left < left_edge) {
            return std::nullopt;
        }
        right = left - spacing;
        return Box{left, top, left + width, top + font->FontSize};
    };
    layout.community_link = place_leftwards(footer::community_link.label);
    if (!layout.community_link) {
        return;
    }
    const float before_pair = right;
    layout.separator = place_leftwards(footer::separator);
    layout.viewer_link = layout.separator ? place_leftwards(footer::viewer_link.label) : std::nullopt;
    if (!layout.viewer_link) {
        layout.separator.reset();
        right = before_pair;
    }
}

FooterLayout layout_footer(ImVec2 origin, ImVec2 size, const WindowFonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImFont* font = fonts.body;
    FooterLayout layout;
    layout.panel = {origin.x, origin.y + size.y - footer_height(fonts), origin.x + size.x, origin.y + size.y};
    const float top = layout.panel.top + style.WindowPadding.y;
    const float left_edge = origin.x + style.WindowPadding.x;
    float right = origin.x + size.x - style.WindowPadding.x;
    place_links_group(layout, font, top, left_edge, right);

    // The credits read on from the plugin link without a gap, and are cut short before they reach the links group.
    const float plugin_right = left_edge + text_width(font, footer::plugin_link.label);
    if (plugin_right > right) {
        return layout;
    }
    layout.plugin_link = Box{left_edge, top, plugin_right, top + font->FontSize};
    layout.credits = elide(font, footer::credits, right - plugin_right);
    if (!layout.credits.empty()) {
        const float credits_right = plugin_right + text_width(font, layout.credits);
        layout.credits_box = Box{plugin_right, top, credits_right, top + font->FontSize};
    }
    return layout;
}

std::vector<StatusLine> layout_status(std::string_view status, ImVec2 origin, ImVec2 size, float footer_top,
                                      const WindowFonts& fonts) {
    const ImFont* font = fonts.heading;
    const float width = size.x - 2 * (drop_zone_inset() + ImGui::GetStyle().WindowPadding.x);
    const std::vector<std::string> texts = wrap_status(font, status, width);
    const float line_height = font->FontSize;
    const float block = static_cast<float>(texts.size()) * line_height;
    // Centred in the whole window, as long as that keeps the block above the footer.
    float top = origin.y + std::floor((size.y - block) / 2);
    top = std::max(origin.y, std::min(top, footer_top - block));
    std::vector<StatusLine> lines;
    for (const std::string& text : texts) {
        const float text_size = text_width(font, text);
        const float left = origin.x + std::floor((size.x - text_size) / 2);
        const Box box{left, top, left + text_size, top + line_height};
        top += line_height;
        if (box.left >= origin.x && box.right <= origin.x + size.x && box.bottom <= footer_top) {
            lines.push_back({text, box});
        }
    }
    return lines;
}

const char* draw_window(std::string_view status, const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const FooterLayout footer = layout_footer(viewport->Pos, viewport->Size, fonts);
    draw_status_panel(layout_status(status, viewport->Pos, viewport->Size, footer.panel.top, fonts), fonts);
    return draw_footer(footer, fonts);
}

}  // namespace kestravel
