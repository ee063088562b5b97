#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "imgui_internal.h"
#include "main/converter_app.hpp"
#include "main/embedded.hpp"
#include "main/icon.hpp"
#include "main/platform.hpp"
#include "main/texts.hpp"
#include "main/window_view.hpp"
#include "worker/message_channel.hpp"

namespace kestravel {
namespace {

using Path = std::filesystem::path;
using Paths = std::vector<Path>;

const std::string prompt = "Drop NGP telemetry .tsv file to convert";
const std::string prompt_after_failure = prompt + "\n\nInvalid file";

// A window's state wired to channels whose other ends play the worker.
struct AppWithWorkerEnds {
    MessageReceiver<Path> requests;
    MessageSender<ConversionResult> results;
    ConverterApp app;

    static AppWithWorkerEnds make() {
        auto [request_sender, request_receiver] = make_message_channel<Path>();
        auto [result_sender, result_receiver] = make_message_channel<ConversionResult>();
        return {std::move(request_receiver), std::move(result_sender),
                ConverterApp(std::move(request_sender), std::move(result_receiver))};
    }

    // Returns the status text of one frame with `dropped` as its input.
    std::string frame(Paths dropped = {}) { return app.update(FrameInput{std::move(dropped)}); }

    // Returns every path the app has sent and the worker has not taken yet, in sending order.
    Paths sent() {
        Paths paths;
        while (auto path = requests.try_receive()) {
            paths.push_back(std::move(*path));
        }
        return paths;
    }

    void finish(const Path& path, bool failed) { ASSERT_TRUE(results.send(ConversionResult{path, failed})); }
};

TEST(StatusText, FollowsTheCountThenTheBatch) {
    struct Case {
        std::uint64_t pending;
        bool batch_failed;
        std::string text;
    };
    const std::vector<Case> cases{
        {0, false, prompt},
        {0, true, prompt_after_failure},
        {1, false, "Converting 1 files..."},
        {1, true, "Converting 1 files..."},
        {12, false, "Converting 12 files..."},
        {18446744073709551615U, true, "Converting 18446744073709551615 files..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_text(c.pending, c.batch_failed), c.text) << c.pending << " " << c.batch_failed;
    }
}

TEST(ConverterApp, OneDropIsSentInItsOwnFrameAndShownFromTheNext) {
    auto window = AppWithWorkerEnds::make();
    EXPECT_EQ(window.frame({"a.tsv"}), prompt);
    EXPECT_EQ(window.sent(), Paths{"a.tsv"});
    EXPECT_EQ(window.app.pending_count, 1U);
    EXPECT_EQ(window.frame(), "Converting 1 files...");

    window.finish("a.tsv", false);
    // The frame that reads the result still shows what held when it began.
    EXPECT_EQ(window.frame(), "Converting 1 files...");
    EXPECT_EQ(window.app.pending_count, 0U);
    EXPECT_EQ(window.frame(), prompt);
    EXPECT_EQ(window.sent(), Paths{});
}

TEST(ConverterApp, HandsOverOneFilePerFrameFromTheEndOfTheDrop) {
    auto window = AppWithWorkerEnds::make();
    std::vector<std::string> texts{window.frame({"a", "b", "c"})};
    for (int frame = 0; frame < 3; ++frame) {
        texts.push_back(window.frame());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{prompt, "Converting 1 files...", "Converting 2 files...",
                                               "Converting 3 files..."}));
    EXPECT_EQ(window.sent(), (Paths{"c", "b", "a"}));
    EXPECT_TRUE(window.app.dropped_files.empty());
}

TEST(ConverterApp, ANewDropQueuesAfterTheFilesStillWaiting) {
    struct Case {
        std::vector<Paths> drops;  // one per frame, then empty frames until everything is sent
        Paths sent;
    };
    const std::vector<Case> cases{
        {{{"a", "b", "c"}, {"d", "e"}}, {"c", "b", "a", "e", "d"}},
        {{{"a", "b"}, {"c"}, {"d", "e"}}, {"b", "a", "c", "e", "d"}},
        {{{"a"}, {"b"}, {"c"}}, {"a", "b", "c"}},
        {{{"a", "b"}, {}, {}, {"c"}}, {"b", "a", "c"}},
        {{{"a"}, {"a"}}, {"a", "a"}},
    };
    for (const Case& c : cases) {
        auto window = AppWithWorkerEnds::make();
        for (const Paths& drop : c.drops) {
            window.frame(drop);
        }
        while (!window.app.dropped_files.empty()) {
            window.frame();
        }
        EXPECT_EQ(window.sent(), c.sent) << c.sent.size();
        EXPECT_EQ(window.app.pending_count, c.sent.size());
    }
}

TEST(ConverterApp, InvalidFileShowsWhenAnyFileOfTheBatchFailed) {
    struct Batch {
        std::vector<bool> failures;  // in the order the results arrive
        std::string shown_after;
    };
    struct Case {
        const char* name;
        std::vector<Batch> batches;  // each dropped at once once the one before has ended
    };
    const std::vector<Case> cases{
        {"single good", {{{false}, prompt}}},
        {"single bad", {{{true}, prompt_after_failure}}},
        {"bad first", {{{true, false, false}, prompt_after_failure}}},
        {"bad in the middle", {{{false, true, false}, prompt_after_failure}}},
        {"bad last", {{{false, false, true}, prompt_after_failure}}},
        {"all bad", {{{true, true}, prompt_after_failure}}},
        {"a new batch after a failed one", {{{false, true}, prompt_after_failure}, {{false, false}, prompt}}},
        {"a failed batch after a good one", {{{false}, prompt}, {{false, true, false}, prompt_after_failure}}},
        {"two failed batches", {{{true}, prompt_after_failure}, {{false, true}, prompt_after_failure}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = AppWithWorkerEnds::make();
        std::string shown = prompt;
        for (const Batch& batch : c.batches) {
            Paths dropped;
            for (std::size_t index = 0; index < batch.failures.size(); ++index) {
                dropped.push_back(std::to_string(index));
            }
            // The frame of the drop still shows how the batch before ended.
            EXPECT_EQ(window.frame(dropped), shown);
            for (std::size_t sent = 1; sent < batch.failures.size(); ++sent) {
                EXPECT_EQ(window.frame(), "Converting " + std::to_string(sent) + " files...");
            }
            const Paths sent = window.sent();
            ASSERT_EQ(sent.size(), batch.failures.size());
            for (std::size_t index = 0; index < sent.size(); ++index) {
                window.finish(sent[index], batch.failures[index]);
            }
            // Every result is already queued, yet each frame takes only one.
            for (std::uint64_t pending = sent.size(); pending > 0; --pending) {
                EXPECT_EQ(window.app.pending_count, pending);
                EXPECT_EQ(window.frame(), "Converting " + std::to_string(pending) + " files...");
            }
            shown = batch.shown_after;
            EXPECT_EQ(window.frame(), shown);
            EXPECT_EQ(window.frame(), shown) << "the end of a batch stays until the next drop";
        }
    }
}

TEST(ConverterApp, FilesDroppedWhileABatchConvertsJoinIt) {
    auto window = AppWithWorkerEnds::make();
    window.frame({"bad"});
    window.finish("bad", true);
    EXPECT_EQ(window.frame({"good"}), "Converting 1 files...");
    // The failure was read while "good" was handed over: the batch goes on, and its end shows the failure.
    EXPECT_EQ(window.app.pending_count, 1U);
    window.finish("good", false);
    EXPECT_EQ(window.frame(), "Converting 1 files...");
    EXPECT_EQ(window.frame(), prompt_after_failure);
}

TEST(ConverterApp, AResultReadInTheFrameThatSentItsFileDoesNotEndTheBatch) {
    auto window = AppWithWorkerEnds::make();
    // A worker quick enough to answer within the frame that handed the file over: the count is back at zero while
    // the drop's other file still waits.
    window.finish("b", true);
    window.frame({"a", "b"});
    EXPECT_EQ(window.app.pending_count, 0U);
    EXPECT_EQ(window.app.dropped_files, Paths{"a"});
    window.frame();
    window.finish("a", false);
    EXPECT_EQ(window.frame(), "Converting 1 files...");
    EXPECT_EQ(window.frame(), prompt_after_failure);
}

TEST(ConverterApp, InvalidFileStaysUntilTheNextBatchEndsWell) {
    auto window = AppWithWorkerEnds::make();
    window.frame({"bad"});
    window.finish("bad", true);
    window.frame();
    EXPECT_EQ(window.frame(), prompt_after_failure);

    EXPECT_EQ(window.frame({"good"}), prompt_after_failure);
    EXPECT_EQ(window.frame(), "Converting 1 files...");
    window.finish("good", false);
    EXPECT_EQ(window.frame(), "Converting 1 files...");
    EXPECT_EQ(window.frame(), prompt);
}

TEST(ConverterApp, AGoneWorkerChangesNothingUntilAFileCannotBeSent) {
    auto window = AppWithWorkerEnds::make();
    { const auto gone = std::move(window.results); }
    EXPECT_EQ(window.frame(), prompt);
    EXPECT_EQ(window.app.pending_count, 0U);
    { const auto gone = std::move(window.requests); }
    EXPECT_EXIT(window.frame({"a.tsv"}), testing::ExitedWithCode(101), "Could not send a file");
}

TEST(Console, IsHiddenOnlyWhenTheProgramIsAloneOnIt) {
    struct Case {
        unsigned long attached_processes;
        bool own;
    };
    const std::vector<Case> cases{
        {0, false},  // no console, or the system could not count
        {1, true},   // made for the program, as when started from the desktop
        {2, false},  // a prompt's, borrowed
        {3, false},  // a prompt's, with a program started from it that is still running
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::console_is_own(c.attached_processes), c.own) << c.attached_processes;
    }
}

TEST(BuiltinIcon, DecodesTo128By129RgbaAndRejectsBrokenImages) {
    const IconPixels icon = builtin_icon();
    EXPECT_EQ(icon.width, 128U);
    EXPECT_EQ(icon.height, 129U);
    EXPECT_EQ(icon.rgba.size(), 128U * 129U * 4U);

    const auto png = embedded::icon_png;
    EXPECT_FALSE(decode_icon(png.first(png.size() / 2)));
    EXPECT_FALSE(decode_icon(png.subspan(1)));
    EXPECT_FALSE(decode_icon({}));
}

// Dear ImGui with the window's fonts and the toolkit's default style but no display or renderer: frames are laid out
// and never drawn.
class HeadlessWindow : public testing::Test {
protected:
    HeadlessWindow() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DeltaTime = 1.0F / 60;
        fonts_ = add_window_fonts(io, 1);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        resize(760, 440);
    }
    ~HeadlessWindow() override { ImGui::DestroyContext(); }

    static void resize(float width, float height) { ImGui::GetIO().DisplaySize = {width, height}; }

    // Returns the address a frame with the pointer at `pointer` and the left button as given reported, or null.
    const char* frame(ImVec2 pointer = {-FLT_MAX, -FLT_MAX}, bool button_down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = pointer;
        io.MouseDown[0] = button_down;
        ImGui::NewFrame();
        const char* clicked = draw_window(prompt_after_failure, fonts_);
        ImGui::Render();
        return clicked;
    }

    // Returns where the footer goes at the current display size.
    FooterLayout footer() const { return layout_footer({0, 0}, ImGui::GetIO().DisplaySize, fonts_); }

    // Returns the addresses reported by the frames of a click at `point`: pointer arrives, button down, button up.
    std::vector<std::string> click(ImVec2 point) {
        std::vector<std::string> reported;
        for (const bool down : {false, true, false}) {
            if (const char* address = frame(point, down)) {
                reported.emplace_back(address);
            }
        }
        return reported;
    }

    static ImVec2 centre(const Box& box) { return {(box.left + box.right) / 2, (box.top + box.bottom) / 2}; }

    WindowFonts fonts_;
};

// Returns whether two boxes share any area; touching edges do not count.
bool overlap(const Box& a, const Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Returns `text` without its spaces and line feeds: what wrapping must keep.
std::string without_blanks(std::string_view text) {
    std::string kept;
    std::ranges::copy_if(text, std::back_inserter(kept), [](char c) { return c != ' ' && c != '\n'; });
    return kept;
}

// Returns the indices in footer::items of the items on `side`, left to right.
std::vector<std::size_t> items_on(footer::Side side) {
    std::vector<std::size_t> indices;
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        if (footer::items[index].side == side) {
            indices.push_back(index);
        }
    }
    return indices;
}

// Checks the footer's items at one window size: one row inside the panel; on the left the first items, touching, and
// only the last of them cut short, only with "..." and only where it may be; on the right the last items, packed
// against the right edge at the style's spacing; a separator only between two shown items.
void expect_footer_in_order(const FooterLayout& footer, ImVec2 size) {
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(footer.panel.left, 0);
    EXPECT_EQ(footer.panel.right, size.x);
    EXPECT_EQ(footer.panel.bottom, size.y);
    EXPECT_GE(footer.panel.bottom - footer.panel.top, 20);
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        const auto& shown = footer.items[index];
        if (!shown) {
            continue;
        }
        SCOPED_TRACE(footer::items[index].text);
        EXPECT_EQ(shown->box.top, footer.panel.top + style.WindowPadding.y);
        EXPECT_LE(shown->box.bottom, footer.panel.bottom);
        EXPECT_GE(shown->box.left, style.WindowPadding.x);
        EXPECT_LE(shown->box.right, size.x - style.WindowPadding.x);
        const std::string whole = footer::items[index].text;
        if (shown->text != whole) {
            EXPECT_TRUE(footer::items[index].shortens && shown->text.ends_with("...")) << shown->text;
            EXPECT_TRUE(whole.starts_with(shown->text.substr(0, shown->text.size() - 3))) << shown->text;
        }
        if (footer::items[index].separates) {
            EXPECT_TRUE(index > 0 && footer.items[index - 1] && index + 1 < footer::items.size() &&
                        footer.items[index + 1])
                << "a separator beside nothing";
        }
    }

    float left = style.WindowPadding.x;
    bool ended = false;
    for (const std::size_t index : items_on(footer::Side::left)) {
        const auto& shown = footer.items[index];
        EXPECT_FALSE(ended && shown) << footer::items[index].text << " after a left-out or shortened item";
        if (shown) {
            EXPECT_EQ(shown->box.left, left) << footer::items[index].text;
            left = shown->box.right;
        }
        ended = ended || !shown || shown->text != footer::items[index].text;
    }

    float right = size.x - style.WindowPadding.x;
    bool left_out = false;
    std::vector<std::size_t> right_side = items_on(footer::Side::right);
    for (auto index = right_side.rbegin(); index != right_side.rend(); ++index) {
        const auto& shown = footer.items[*index];
        if (!shown) {
            left_out = true;
            continue;
        }
        EXPECT_FALSE(left_out) << footer::items[*index].text << " beyond a left-out item";
        EXPECT_EQ(shown->box.right, right) << footer::items[*index].text;
        EXPECT_LE(left, shown->box.left) << footer::items[*index].text << " reaches into the left side";
        right = shown->box.left - style.ItemSpacing.x;
    }
}

// Returns every box that holds text at one window size: the footer's items and the status lines.
std::vector<Box> text_boxes(const FooterLayout& footer, const std::vector<StatusLine>& status) {
    std::vector<Box> boxes;
    for (const auto& shown : footer.items) {
        if (shown) {
            boxes.push_back(shown->box);
        }
    }
    for (const StatusLine& line : status) {
        if (!line.text.empty()) {
            boxes.push_back(line.box);
        }
    }
    return boxes;
}

// The footer lies over the status panel's bottom strip, so only a window too low for the status between the footer
// and an equal band above it shows the status under the footer; no other text ever covers another.
TEST_F(HeadlessWindow, NoTextCoversAnotherWhereTheWindowHasRoom) {
    const std::vector<std::string> statuses{prompt_after_failure, "Converting 18446744073709551615 files..."};
    const std::vector<float> widths{1,   30,  60,  90,  120, 160, 200, 240, 280, 320,  360, 400,
                                    450, 500, 550, 600, 615, 650, 700, 760, 900, 1400, 2560};
    const std::vector<float> heights{10, 40, 80, 120, 160, 240, 440, 900};
    for (const std::string& status : statuses) {
        for (const float width : widths) {
            for (const float height : heights) {
                const ImVec2 size{width, height};
                SCOPED_TRACE(testing::Message() << width << "x" << height << " " << status);
                resize(width, height);
                frame();  // the layout must also draw without failing
                const FooterLayout footer = this->footer();
                const std::vector<StatusLine> lines = layout_status(status, {0, 0}, size, fonts_);
                expect_footer_in_order(footer, size);
                const std::vector<Box> boxes = text_boxes(footer, {});
                for (std::size_t i = 0; i < boxes.size(); ++i) {
                    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                        EXPECT_FALSE(overlap(boxes[i], boxes[j])) << "footer items " << i << " and " << j << " overlap";
                    }
                }
                for (std::size_t i = 1; i < lines.size(); ++i) {
                    EXPECT_FALSE(overlap(lines[i - 1].box, lines[i].box)) << "status lines " << i - 1 << " and " << i;
                }
                const float footer_height = footer.panel.bottom - footer.panel.top;
                const float block = lines.back().box.bottom - lines.front().box.top;
                if (width >= 320 && block <= height - 2 * footer_height) {
                    for (const StatusLine& line : lines) {
                        EXPECT_GE(line.box.left, 0) << line.text;
                        EXPECT_LE(line.box.right, width) << line.text;
                        EXPECT_GE(line.box.top, 0) << line.text;
                        EXPECT_LE(line.box.bottom, footer.panel.top) << line.text;
                    }
                }
                if (width >= 320) {
                    EXPECT_TRUE(std::ranges::all_of(footer.items, [](const auto& shown) { return shown.has_value(); }))
                        << "an item is left out";
                }
                if (width >= 760) {
                    for (std::size_t index = 0; index < footer::items.size(); ++index) {
                        EXPECT_EQ(footer.items[index]->text, footer::items[index].text);
                    }
                    EXPECT_EQ(lines.size(), static_cast<std::size_t>(std::ranges::count(status, '\n') + 1));
                }
            }
        }
    }
}

TEST_F(HeadlessWindow, EachLinkReportsItsOwnAddressOnceWhenClicked) {
    for (const ImVec2 size : {ImVec2{760, 440}, ImVec2{320, 240}}) {
        resize(size.x, size.y);
        const FooterLayout footer = this->footer();
        for (std::size_t index = 0; index < footer::items.size(); ++index) {
            const footer::Item& item = footer::items[index];
            SCOPED_TRACE(testing::Message() << item.text << " at " << size.x);
            ASSERT_TRUE(footer.items[index]);
            const std::vector<std::string> reported = click(centre(footer.items[index]->box));
            EXPECT_EQ(reported,
                      item.address == nullptr ? std::vector<std::string>{} : std::vector<std::string>{item.address});
            frame();
            if (item.address != nullptr) {
                EXPECT_TRUE(std::string_view(item.address).starts_with("https://")) << item.address;
            }
        }
    }
    const std::string credits = texts::credits;
    EXPECT_TRUE(credits.starts_with(' ') && credits.ends_with(' ')) << credits;
}

TEST_F(HeadlessWindow, OnlyLinksShowTheHandCursor) {
    frame();  // the pointer finds a window only from the second frame on
    const FooterLayout footer = this->footer();
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        SCOPED_TRACE(footer::items[index].text);
        ASSERT_TRUE(footer.items[index]);
        frame(centre(footer.items[index]->box));
        EXPECT_EQ(ImGui::GetMouseCursor(),
                  footer::items[index].address != nullptr ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_Arrow);
    }
    frame({300, 200});
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

TEST_F(HeadlessWindow, FooterStaysInFrontAfterTheStatusPanelIsClicked) {
    frame();
    const FooterLayout footer = this->footer();
    for (std::size_t index = 0; index < footer::items.size(); ++index) {
        if (footer::items[index].address != nullptr) {
            SCOPED_TRACE(footer::items[index].text);
            EXPECT_EQ(click({380, 200}), std::vector<std::string>{});
            EXPECT_EQ(click(centre(footer.items[index]->box)), std::vector<std::string>{footer::items[index].address});
        }
    }
}

// Returns the red, green and blue of a packed ImGui colour, without its alpha.
ImU32 without_alpha(ImU32 colour) {
    return colour & ~IM_COL32_A_MASK;
}

TEST_F(HeadlessWindow, EveryColourDrawnIsOneOfTheToolkitsDefaultStyle) {
    const ImGuiStyle defaults;
    std::vector<ImU32> allowed;
    for (const ImVec4& colour : defaults.Colors) {
        allowed.push_back(without_alpha(ImGui::ColorConvertFloat4ToU32(colour)));
    }
    frame();
    const FooterLayout footer = this->footer();
    // Each link once under the pointer, so that its hovered look is drawn too.
    std::vector<ImVec2> pointers{{-FLT_MAX, -FLT_MAX}};
    for (const auto& shown : footer.items) {
        ASSERT_TRUE(shown);
        pointers.push_back(centre(shown->box));
    }
    for (const ImVec2 pointer : pointers) {
        SCOPED_TRACE(testing::Message() << "pointer at " << pointer.x << "," << pointer.y);
        frame(pointer);
        const ImDrawData* drawn = ImGui::GetDrawData();
        ASSERT_NE(drawn, nullptr);
        std::vector<ImU32> others;
        for (int list = 0; list < drawn->CmdListsCount; ++list) {
            for (const ImDrawVert& vertex : drawn->CmdLists[list]->VtxBuffer) {
                const ImU32 colour = without_alpha(vertex.col);
                if (std::ranges::find(allowed, colour) == allowed.end() &&
                    std::ranges::find(others, colour) == others.end()) {
                    others.push_back(colour);
                }
            }
        }
        EXPECT_EQ(others, std::vector<ImU32>{}) << "colours (0xBBGGRR) that are not the toolkit's";
    }
}

TEST_F(HeadlessWindow, TheStatusPanelDrawsItsFrameAndTextAndNothingElse) {
    for (const ImVec2 size : {ImVec2{760, 440}, ImVec2{320, 240}, ImVec2{1400, 900}}) {
        SCOPED_TRACE(testing::Message() << size.x << "x" << size.y);
        resize(size.x, size.y);
        frame();
        const ImGuiWindow* status = ImGui::FindWindowByName("status");
        ASSERT_NE(status, nullptr);
        const std::vector<StatusLine> lines = layout_status(prompt_after_failure, {0, 0}, size, fonts_);
        // A glyph's quad may reach a pixel or two past its line's box; the frame's fill and its border, with the
        // border's smoothed edges, lie within 3 pixels of the panel's edge.
        const auto in_text = [&lines](ImVec2 at) {
            return std::ranges::any_of(lines, [at](const StatusLine& line) {
                return at.x >= line.box.left - 2 && at.x <= line.box.right + 2 && at.y >= line.box.top - 2 &&
                       at.y <= line.box.bottom + 2;
            });
        };
        const auto on_edge = [size](ImVec2 at) {
            return at.x <= 3 || at.y <= 3 || at.x >= size.x - 3 || at.y >= size.y - 3;
        };
        int elsewhere = 0;
        for (const ImDrawVert& vertex : status->DrawList->VtxBuffer) {
            elsewhere += in_text(vertex.pos) || on_edge(vertex.pos) ? 0 : 1;
        }
        EXPECT_EQ(elsewhere, 0) << "vertices of the status panel neither on its edge nor in its text";
    }
}

TEST_F(HeadlessWindow, TheStatusIsCentredInTheWholeWindowLineByLine) {
    struct Case {
        ImVec2 origin;
        ImVec2 size;
    };
    const std::vector<Case> cases{
        {{0, 0}, {760, 440}},  {{0, 0}, {320, 240}},   {{0, 0}, {1400, 900}},
        {{0, 0}, {2560, 300}}, {{40, 25}, {760, 440}}, {{0, 0}, {200, 120}},
    };
    for (const std::string& status : {prompt, prompt_after_failure, std::string("Converting 3 files...")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.size.x << "x" << c.size.y << " at " << c.origin.x << "," << c.origin.y << ": " << status);
            resize(c.origin.x + c.size.x, c.origin.y + c.size.y);
            const std::vector<StatusLine> lines = layout_status(status, c.origin, c.size, fonts_);
            ASSERT_FALSE(lines.empty());
            std::string shown;
            for (std::size_t index = 0; index < lines.size(); ++index) {
                const Box& box = lines[index].box;
                SCOPED_TRACE(lines[index].text);
                shown += lines[index].text;
                EXPECT_EQ(box.bottom - box.top, fonts_.heading->FontSize) << "a line of the heading style";
                if (index > 0) {
                    EXPECT_EQ(box.top, lines[index - 1].box.bottom) << "lines follow each other";
                }
                if (!lines[index].text.empty()) {
                    EXPECT_LE(std::abs(box.left + box.right - (2 * c.origin.x + c.size.x)), 1) << "the line is centred";
                }
            }
            const float above = lines.front().box.top - c.origin.y;
            const float below = c.origin.y + c.size.y - lines.back().box.bottom;
            EXPECT_LE(std::abs(above - below), 1)
                << "centred in the whole height: " << above << " above, " << below << " below";
            EXPECT_EQ(without_blanks(shown), without_blanks(status)) << "the status lost text";
            if (c.size.x >= 760) {
                EXPECT_EQ(lines.size(), static_cast<std::size_t>(std::ranges::count(status, '\n') + 1));
            }
        }
    }
}

}  // namespace
}  // namespace kestravel
