#include "main/window_view.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "main/embedded.hpp"
#include "telemetry/error.hpp"

namespace kestravel {

namespace {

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

// Draws the status panel over the whole display in the style's frame and fill, with `lines` in the heading font.
void draw_status_panel(const std::vector<StatusLine>& lines, const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // Only this panel stays behind when clicked: the footer, begun later, must keep drawing over its bottom strip.
    ImGui::Begin("status", nullptr, panel_flags | ImGuiWindowFlags_NoBringToFrontOnFocus);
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

// Draws `label` at the cursor as a link to `address` (hand cursor and underline under the pointer); returns
// `address` in the frame that completes a click on it, else null.
const char* hyperlink(const char* label, const char* address) {
    const ImVec2 position = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(label);
    const bool clicked = ImGui::InvisibleButton(label, size);
    const bool hovered = ImGui::IsItemHovered();
    const ImU32 colour = ImGui::GetColorU32(link_colour);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(position, colour, label);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // ImGui moves a line half a pixel down by itself, so a whole row puts it on exactly one row of pixels.
        const float underline = std::floor(position.y + ImGui::GetFont()->Ascent + 2);
        draw->AddLine({position.x, underline}, {position.x + size.x, underline}, colour);
    }
    return clicked ? address : nullptr;
}

// Draws the footer along the bottom edge as `layout` places it; returns the clicked address, or null.
const char* draw_footer(const FooterLayout& layout, const WindowFonts& fonts) {
    const Box& panel = layout.panel;
    ImGui::SetNextWindowPos({panel.left, panel.top});
    ImGui::SetNextWindowSize({panel.right - panel.left, panel.bottom - panel.top});
    ImGui::Begin("footer", nullptr, panel_flags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PushFont(fonts.body);
    // The window clips its drawing inside its padding; the separator runs from edge to edge. ImGui moves a line half a
    // pixel down and right by itself, so the panel's top puts it on exactly its first row of pixels.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect({panel.left, panel.top}, {panel.right, panel.bottom});
    draw->AddLine({panel.left, panel.top}, {panel.right, panel.top}, ImGui::GetColorU32(ImGuiCol_Separator));
    draw->PopClipRect();

    const char* clicked = nullptr;
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        const std::optional<ShownItem>& shown = layout.items[index];
        if (!shown) {
            continue;
        }
        ImGui::SetCursorScreenPos({shown->box.left, shown->box.top});
        if (const char* address = footer::items[index].address; address != nullptr) {
            clicked = hyperlink(shown->text.c_str(), address) != nullptr ? address : clicked;
        } else {
            ImGui::TextUnformatted(shown->text.data(), shown->text.data() + shown->text.size());
        }
    }
    ImGui::PopFont();
    ImGui::End();
    return clicked;
}

// Returns whether the item at `index` in footer::items is a separator without a shown item of its side on either
// hand.
bool stands_alone(const FooterLayout& layout, std::size_t index) {
    const footer::Side side = footer::items[index].side;
    const auto shown_neighbour = [&](std::size_t from, int step) {
        for (auto at = static_cast<std::ptrdiff_t>(from) + step;
             at >= 0 && at < static_cast<std::ptrdiff_t>(footer::items.size()); at += step) {
            if (footer::items[static_cast<std::size_t>(at)].side == side) {
                return layout.items[static_cast<std::size_t>(at)].has_value();
            }
        }
        return false;
    };
    return footer::items[index].separates && !(shown_neighbour(index, -1) && shown_neighbour(index, 1));
}

// Places the right side's items on the row at `top`, packed leftwards from `right` at the style's spacing, until one
// would reach past `left`; then leaves out each separator that no longer stands between two shown items.
void place_right_side(FooterLayout& layout, const ImFont* font, float top, float left, float right) {
    for (std::size_t index = footer::items.size(); index-- > 0;) {
        const footer::Item& item = footer::items[index];
        if (item.side != footer::Side::right) {
            continue;
        }
        const float width = text_width(font, item.text);
        const float item_left = std::floor(right - width);
        if (item_left < left) {
            break;
        }
        layout.items[index] = ShownItem{item.text, Box{item_left, top, item_left + width, top + font->FontSize}};
        right = item_left - ImGui::GetStyle().ItemSpacing.x;
    }
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        if (footer::items[index].side == footer::Side::right && stands_alone(layout, index)) {
            layout.items[index].reset();
        }
    }
}

// Places the left side's items on the row at `top`, touching, from `left` up to `right`; an item that does not fit
// whole is cut short where it may be, and ends the row.
void place_left_side(FooterLayout& layout, const ImFont* font, float top, float left, float right) {
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        const footer::Item& item = footer::items[index];
        if (item.side != footer::Side::left) {
            continue;
        }
        const std::string text = item.shortens ? elide(font, item.text, right - left) : std::string(item.text);
        const float width = text_width(font, text);
        if (text.empty() || left + width > right) {
            return;
        }
        layout.items[index] = ShownItem{text, Box{left, top, left + width, top + font->FontSize}};
        left += width;
        if (text != item.text) {
            return;
        }
    }
}

}  // namespace

WindowFonts add_window_fonts(ImGuiIO& io, float scale) {
    WindowFonts fonts;
    fonts.body = add_font(io, embedded::body_font_ttf, body_font_size * scale);
    fonts.heading = add_font(io, embedded::heading_font_ttf, heading_font_size * scale);
    io.FontDefault = fonts.body;
    return fonts;
}

FooterLayout layout_footer(ImVec2 origin, ImVec2 size, const WindowFonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    FooterLayout layout;
    layout.panel = {origin.x, origin.y + size.y - footer_height(fonts), origin.x + size.x, origin.y + size.y};
    const float top = layout.panel.top + style.WindowPadding.y;
    const float left_edge = origin.x + style.WindowPadding.x;
    const float right_edge = origin.x + size.x - style.WindowPadding.x;
    place_right_side(layout, fonts.body, top, left_edge, right_edge);
    float free_right = right_edge;
    for (const std::optional<ShownItem>& shown : layout.items) {
        if (shown) {
            free_right = std::min(free_right, shown->box.left - style.ItemSpacing.x);
        }
    }
    place_left_side(layout, fonts.body, top, left_edge, free_right);
    return layout;
}

std::vector<StatusLine> layout_status(std::string_view status, ImVec2 origin, ImVec2 size, const WindowFonts& fonts) {
    const ImFont* font = fonts.heading;
    const std::vector<std::string> texts = wrap_status(font, status, size.x - 2 * ImGui::GetStyle().WindowPadding.x);
    const float line_height = font->FontSize;
    // The footer is laid over the panel's bottom strip, so the middle is the whole window's.
    float top = origin.y + std::floor((size.y - static_cast<float>(texts.size()) * line_height) / 2);
    std::vector<StatusLine> lines;
    for (const std::string& text : texts) {
        const float text_size = text_width(font, text);
        const float left = origin.x + std::floor((size.x - text_size) / 2);
        lines.push_back({text, Box{left, top, left + text_size, top + line_height}});
        top += line_height;
    }
    return lines;
}

const char* draw_window(std::string_view status, const WindowFonts& fonts) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    draw_status_panel(layout_status(status, viewport->Pos, viewport->Size, fonts), fonts);
    return draw_footer(layout_footer(viewport->Pos, viewport->Size, fonts), fonts);
}

}  // namespace kestravel
