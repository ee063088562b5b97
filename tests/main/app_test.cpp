#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <filesystem>
#include <string>
#include <vector>

#include "main/converter_app.hpp"
#include "main/embedded.hpp"
#include "main/icon.hpp"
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

TEST(StatusText, FollowsTheCountThenTheLastResult) {
    struct Case {
        std::uint64_t pending;
        bool last_failed;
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
        EXPECT_EQ(status_text(c.pending, c.last_failed), c.text) << c.pending << " " << c.last_failed;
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

TEST(ConverterApp, ReadsOneResultPerFrameAndShowsInvalidFileOnlyWhenTheLastReadFailed) {
    struct Case {
        std::vector<bool> failures;  // in the order the results arrive
        std::string final_text;
    };
    const std::vector<Case> cases{
        {{true}, prompt_after_failure},
        {{false}, prompt},
        {{true, false}, prompt},
        {{false, false, true}, prompt_after_failure},
    };
    for (const Case& c : cases) {
        auto window = AppWithWorkerEnds::make();
        Paths dropped;
        for (std::size_t index = 0; index < c.failures.size(); ++index) {
            dropped.push_back(std::to_string(index));
        }
        for (std::size_t index = 0; index < c.failures.size(); ++index) {
            window.frame(index == 0 ? dropped : Paths{});
        }
        const Paths sent = window.sent();
        ASSERT_EQ(sent.size(), c.failures.size());
        for (std::size_t index = 0; index < sent.size(); ++index) {
            window.finish(sent[index], c.failures[index]);
        }
        // Every result is already queued, yet each frame takes only one.
        for (std::uint64_t pending = c.failures.size(); pending > 0; --pending) {
            EXPECT_EQ(window.app.pending_count, pending);
            EXPECT_EQ(window.frame(), "Converting " + std::to_string(pending) + " files...");
        }
        EXPECT_EQ(window.app.last_failed, c.failures.back());
        EXPECT_EQ(window.frame(), c.final_text) << c.failures.size();
    }
}

TEST(ConverterApp, InvalidFileStaysUntilASuccessIsRead) {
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

// Dear ImGui with the window's fonts and theme but no display or renderer: frames are laid out and never drawn.
class HeadlessWindow : public testing::Test {
protected:
    HeadlessWindow() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DeltaTime = 1.0F / 60;
        ImGui::GetStyle() = window_style(1);
        fonts_ = add_window_fonts(io, 1);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        resize(760, 440);
    }
    ~HeadlessWindow() override { ImGui::DestroyContext(); }

    static void resize(float width, float height) { ImGui::GetIO().DisplaySize = {width, height}; }

    // Returns one frame's outcome with the pointer at `pointer` and the left button as given.
    FrameOutcome frame(ImVec2 pointer = {-FLT_MAX, -FLT_MAX}, bool button_down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = pointer;
        io.MouseDown[0] = button_down;
        ImGui::NewFrame();
        const FrameOutcome outcome = draw_window(prompt_after_failure, fonts_);
        ImGui::Render();
        return outcome;
    }

    // Returns the addresses reported by the frames of a click at `point`: pointer arrives, button down, button up.
    std::vector<std::string> click(ImVec2 point) {
        std::vector<std::string> reported;
        for (const bool down : {false, true, false}) {
            if (const char* address = frame(point, down).clicked_address) {
                reported.emplace_back(address);
            }
        }
        return reported;
    }

    static ImVec2 centre(const Box& box) { return {(box.left + box.right) / 2, (box.top + box.bottom) / 2}; }

    WindowFonts fonts_;
};

TEST_F(HeadlessWindow, FooterIsOneLineWithCreditsLeftAndLinksRightAtAnySize) {
    const ImGuiStyle& style = ImGui::GetStyle();
    for (const ImVec2 size : {ImVec2{760, 440}, ImVec2{1400, 900}, ImVec2{700, 160}}) {
        resize(size.x, size.y);
        const FooterLayout footer = frame().footer;
        SCOPED_TRACE(testing::Message() << size.x << "x" << size.y);

        EXPECT_EQ(footer.panel.left, 0);
        EXPECT_EQ(footer.panel.right, size.x);
        EXPECT_EQ(footer.panel.bottom, size.y);
        const float height = footer.panel.bottom - footer.panel.top;
        EXPECT_GE(height, 20);
        EXPECT_LT(height, 2 * fonts_.body->FontSize);

        EXPECT_EQ(footer.plugin_link.left, style.WindowPadding.x);
        EXPECT_EQ(footer.credits.left, footer.plugin_link.right);
        EXPECT_EQ(footer.community_link.right, size.x - style.WindowPadding.x);
        EXPECT_EQ(footer.community_link.left - footer.separator.right, style.ItemSpacing.x);
        EXPECT_EQ(footer.separator.left - footer.viewer_link.right, style.ItemSpacing.x);
        EXPECT_LT(footer.credits.right, footer.viewer_link.left);

        for (const Box& item :
             {footer.plugin_link, footer.credits, footer.viewer_link, footer.separator, footer.community_link}) {
            EXPECT_EQ(item.top, footer.plugin_link.top);
            EXPECT_EQ(item.bottom, footer.plugin_link.bottom);
            EXPECT_GE(item.top, footer.panel.top);
            EXPECT_LE(item.bottom, footer.panel.bottom);
        }
    }
}

TEST_F(HeadlessWindow, EachLinkReportsItsOwnAddressOnceWhenClicked) {
    struct Case {
        Box FooterLayout::*item;
        std::string address;  // empty for plain text
    };
    const std::vector<Case> cases{
        {&FooterLayout::plugin_link, "https://www.kegetys.fi/NGP.html"},
        {&FooterLayout::community_link, "https://rallysimfans.hu/rbr/index.php"},
        {&FooterLayout::viewer_link,
         "https://www.motec.com.au/ResourceDownload/DownloadPayload"
         "?ResourceTypeName=Software&ResourceName=i2p.x64Release&Version=01.01.05.0192"},
        {&FooterLayout::credits, ""},
        {&FooterLayout::separator, ""},
    };
    const FooterLayout footer = frame().footer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::vector<std::string> reported = click(centre(footer.*c.item));
        EXPECT_EQ(reported, c.address.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.address});
        frame();
    }
    EXPECT_EQ(footer::plugin_link.label, std::string("NGP"));
    EXPECT_EQ(footer::community_link.label, std::string("rallysimfans.hu"));
    EXPECT_EQ(footer::viewer_link.label, std::string("MoTeC"));
    const std::string credits = footer::credits;
    EXPECT_TRUE(credits.starts_with(' ') && credits.ends_with(' ')) << credits;
}

TEST_F(HeadlessWindow, OnlyLinksShowTheHandCursor) {
    const FooterLayout footer = frame().footer;
    for (const Box& link : {footer.plugin_link, footer.viewer_link, footer.community_link}) {
        frame(centre(link));
        EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    }
    for (const Box& text : {footer.credits, footer.separator, Box{300, 200, 300, 200}}) {
        frame(centre(text));
        EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
    }
}

TEST_F(HeadlessWindow, FooterStaysInFrontAfterTheStatusPanelIsClicked) {
    const FooterLayout footer = frame().footer;
    EXPECT_EQ(click({380, 200}), std::vector<std::string>{});
    EXPECT_EQ(click(centre(footer.community_link)).size(), 1U);
    EXPECT_EQ(click({380, 200}), std::vector<std::string>{});
    EXPECT_EQ(click(centre(footer.plugin_link)).size(), 1U);
}

}  // namespace
}  // namespace kestravel
