// The real program's window, driven from outside as a user and a desktop drive it: run by scripts/test-stages/50-window
// under Xvfb with Mesa's software OpenGL. Without KESTRAVEL_WINDOW_TESTS and a DISPLAY the cases that need a window
// skip, so ordinary test runs stay free of X.

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "main/footer_links.hpp"
#include "main/window_view.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "x_client.hpp"

namespace {

using namespace std::chrono_literals;
using kestravel::test::Child;
using kestravel::test::Ended;
using kestravel::test::read_file;
using kestravel::test::run_program;
using kestravel::test::TempDir;
using kestravel::test::write_file;
using namespace kestravel::xtest;
namespace fs = std::filesystem;

// Mesa's software OpenGL takes a few seconds to start on a busy machine.
constexpr auto window_start_limit = 30s;
constexpr auto reaction_limit = 15s;
constexpr auto conversion_limit = 90s;
// Enough rows that the file is still being read when the test reacts to its conversion starting.
constexpr const char* large_file_rows = "200000";

bool window_tests_enabled() {
    return std::getenv("KESTRAVEL_WINDOW_TESTS") != nullptr && std::getenv("DISPLAY") != nullptr;
}

#define SKIP_WITHOUT_WINDOWS()                                                              \
    if (!window_tests_enabled()) {                                                          \
        GTEST_SKIP() << "needs an X display: run scripts/test-stages/50-window (xvfb-run, " \
                        "KESTRAVEL_WINDOW_TESTS=1)";                                        \
    }

// Returns whether `pixel` lies on the blend from `background` to `ink` (0xRRGGBB each) with at least `least` of the
// ink, as anti-aliased text does.
bool is_ink(Rgb pixel, unsigned background, unsigned ink, double least) {
    const auto channel = [](unsigned rgb, unsigned shift) { return static_cast<double>((rgb >> shift) & 0xFFU); };
    const double from[3] = {channel(background, 16), channel(background, 8), channel(background, 0)};
    const double to[3] = {channel(ink, 16), channel(ink, 8), channel(ink, 0)};
    const double seen[3] = {static_cast<double>(pixel.r), static_cast<double>(pixel.g), static_cast<double>(pixel.b)};
    double along = 0;
    double length = 0;
    for (int i = 0; i < 3; ++i) {
        along += (seen[i] - from[i]) * (to[i] - from[i]);
        length += (to[i] - from[i]) * (to[i] - from[i]);
    }
    const double share = along / length;
    double off = 0;
    for (int i = 0; i < 3; ++i) {
        const double gap = seen[i] - from[i] - share * (to[i] - from[i]);
        off += gap * gap;
    }
    return share >= least && share <= 1.1 && off <= 12.0 * 12.0;
}

// Returns a colour of the toolkit's default style as 0xRRGGBB, without its alpha.
unsigned default_colour(ImGuiCol which) {
    const ImVec4 colour = ImGuiStyle().Colors[which];
    const auto channel = [](float value) { return static_cast<unsigned>(std::lround(value * 255)); };
    return channel(colour.x) << 16U | channel(colour.y) << 8U | channel(colour.z);
}

// The panels' fill, which the window is also cleared with, so that its own opacity leaves it as it is.
const unsigned background = default_colour(ImGuiCol_WindowBg);

// A pixel of a footer link's text or of its underline.
bool is_link_pixel(Rgb pixel) {
    return is_ink(pixel, background, default_colour(kestravel::link_colour), 0.3);
}

// A pixel of the status heading's text.
bool is_heading_pixel(Rgb pixel) {
    return is_ink(pixel, background, default_colour(ImGuiCol_Text), 0.5);
}

struct Span {
    int left = 0;
    int right = 0;  // inclusive
    int top = 0;
    int bottom = 0;  // inclusive
    auto operator<=>(const Span&) const = default;
    Point centre() const { return {(left + right) / 2, (top + bottom) / 2}; }
};

// Returns the footer links as boxes of link-coloured pixels in the window's bottom quarter, left to right; the letters
// of one label lie closer together than the item spacing between labels.
std::vector<Span> link_spans(const Image& image) {
    std::vector<Span> spans;
    for (int x = 0; x < image.width; ++x) {
        for (int y = image.height * 3 / 4; y < image.height; ++y) {
            if (!is_link_pixel(image.at(x, y))) {
                continue;
            }
            if (spans.empty() || x - spans.back().right > 5) {
                spans.push_back({x, x, y, y});
            }
            Span& span = spans.back();
            span.right = x;
            span.top = std::min(span.top, y);
            span.bottom = std::max(span.bottom, y);
        }
    }
    return spans;
}

// Returns how many of the footer's items are links.
std::size_t link_count() {
    return static_cast<std::size_t>(
        std::ranges::count_if(kestravel::footer::items, [](const auto& item) { return item.address != nullptr; }));
}

// Returns the box of the status heading's pixels above the footer, or nothing when none is drawn.
std::optional<Span> status_box(const Image& image) {
    const std::vector<Span> links = link_spans(image);
    const int footer_top = links.empty() ? image.height : links.front().top - 4;
    std::optional<Span> box;
    for (int y = 0; y < footer_top; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (!is_heading_pixel(image.at(x, y))) {
                continue;
            }
            if (!box) {
                box = Span{x, x, y, y};
            }
            box->left = std::min(box->left, x);
            box->right = std::max(box->right, x);
            box->bottom = y;
        }
    }
    return box;
}

std::string describe(const std::optional<Span>& box) {
    if (!box) {
        return "no status text";
    }
    std::ostringstream text;
    text << "status text at x " << box->left << ".." << box->right << ", y " << box->top << ".." << box->bottom;
    return text.str();
}

// Returns whether the channels of two pixels differ by at most 2, as the same colour drawn by OpenGL does.
bool same_colour(Rgb pixel, Rgb other) {
    return std::abs(pixel.r - other.r) <= 2 && std::abs(pixel.g - other.g) <= 2 && std::abs(pixel.b - other.b) <= 2;
}

Rgb rgb_of(unsigned colour) {
    return {static_cast<std::uint8_t>(colour >> 16U), static_cast<std::uint8_t>(colour >> 8U),
            static_cast<std::uint8_t>(colour)};
}

// Returns the points from `from` on, a step of `step` at a time, up to `to` (included), whose pixels are not the
// panels' fill.
std::vector<Point> off_background(const Image& image, Point from, Point step, Point to) {
    std::vector<Point> found;
    for (Point at = from;; at = {at.x + step.x, at.y + step.y}) {
        if (!same_colour(image.at(at.x, at.y), rgb_of(background))) {
            found.push_back(at);
        }
        if (at.x == to.x && at.y == to.y) {
            return found;
        }
    }
}

// Returns whether `done` came to hold before `limit`, asking every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    return kestravel::test::poll_until(done, limit, 50ms);
}

// Returns whether the link in `span` is drawn as under the pointer: underlined, a row of link pixels across nearly
// all of its width, which no row of its letters fills.
bool shows_hovered(const Image& image, const Span& span) {
    const int width = span.right - span.left + 1;
    for (int y = span.top; y <= std::min(image.height - 1, span.bottom + 4); ++y) {
        int inked = 0;
        for (int x = span.left; x <= span.right; ++x) {
            inked += is_link_pixel(image.at(x, y)) ? 1 : 0;
        }
        if (10 * inked >= 9 * width) {
            return true;
        }
    }
    return false;
}

// Returns the names in `folder` that end in `suffix`.
std::vector<std::string> names_ending(const fs::path& folder, std::string_view suffix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(suffix)) {
            names.push_back(name);
        }
    }
    std::ranges::sort(names);
    return names;
}

// Writes a generated telemetry file of `rows` rows in one run; fails the test when the generator fails.
void generate_telemetry(const fs::path& file, const char* rows) {
    const auto generated =
        run_program(GEN_TELEMETRY_EXE, {"--rows", rows, "--runs", "1", "--output", file.string()}, file.parent_path());
    ASSERT_EQ(generated.status, 0) << generated.err;
}

// Returns the numbers of xprop's listing of _NET_WM_ICON ("_NET_WM_ICON 128, 129, ..."), or none when it has none.
std::vector<std::uint32_t> icon_numbers(const std::string& listing) {
    std::vector<std::uint32_t> numbers;
    const std::size_t space = listing.find(' ');
    if (space == std::string::npos) {
        return numbers;
    }
    std::istringstream items(listing.substr(space));
    for (std::string item; std::getline(items, item, ',');) {
        if (item.find_first_of("0123456789") == std::string::npos) {
            return {};
        }
        numbers.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    }
    return numbers;
}

// The program started without arguments, its window shown and drawn, in a folder of its own; BROWSER names a stand-in
// that writes the address it is given to `browser_log`.
class ProgramWindow {
public:
    explicit ProgramWindow(const TempDir& folder)
        : browser_log_(folder / "browser.log"),
          program_(KESTRAVEL_EXE, {}, folder.path(), desktop_environment(folder)) {}

    // Waits until the window is shown and its footer drawn; fails the test otherwise.
    void wait_until_drawn() {
        ASSERT_NE(program_.pid(), 0) << "could not start " << KESTRAVEL_EXE;
        window_ = x_.wait_for_window(program_.pid(), Clock::now() + window_start_limit);
        ASSERT_NE(window_, 0UL) << "no window appeared; standard error:\n" << program_.err();
        ASSERT_TRUE(nudge_until([&] { return link_spans(shot()).size() == link_count(); }))
            << "the footer's links never appeared";
    }

    XSession& x() { return x_; }
    Child& program() { return program_; }
    WindowId window() const { return window_; }
    const fs::path& browser_log() const { return browser_log_; }

    Image shot() { return x_.capture(window_); }

    // Returns whether `done` came to hold before `limit`, meanwhile moving the pointer back and forth by a pixel around
    // `at`: an idle window draws frames only on events, and a frame hands over one dropped file and reads one result.
    bool nudge_until(const std::function<bool()>& done, std::chrono::seconds limit = reaction_limit,
                     Point at = {12, 12}) {
        int step = 0;
        return kestravel::test::poll_until(done, limit, 30ms, [&] {
            x_.move_pointer(window_, {at.x + step++ % 2, at.y});
        });
    }

private:
    // Returns environment changes under which xdg-open sees no desktop and no registered handler, so it falls back to
    // BROWSER.
    kestravel::test::EnvironmentChanges desktop_environment(const TempDir& folder) const {
        const fs::path browser = folder / "browser.sh";
        write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_log_.string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        fs::create_directories(folder / "xdg");
        const std::string xdg = (folder / "xdg").string();
        return {{"BROWSER", browser.string()},
                {"XDG_CURRENT_DESKTOP", std::nullopt},
                {"DESKTOP_SESSION", std::nullopt},
                {"KDE_FULL_SESSION", std::nullopt},
                {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                {"XDG_DATA_HOME", xdg},
                {"XDG_DATA_DIRS", xdg},
                {"XDG_CONFIG_HOME", xdg},
                {"XDG_CONFIG_DIRS", xdg}};
    }

    fs::path browser_log_;
    Child program_;
    XSession x_;
    WindowId window_ = 0;
};

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_WINDOWS();
        window_.emplace(folder_);
        ASSERT_NO_FATAL_FAILURE(window_->wait_until_drawn());
    }

    // Closes the window as a window manager does and checks the program ends with status 0 and nothing on its standard
    // output.
    void close_and_expect_quiet_end() {
        window_->x().request_close(window_->window());
        EXPECT_TRUE(window_->nudge_until([&] { return !window_->x().is_shown(window_->window()); }))
            << "the window stayed open after WM_DELETE_WINDOW";
        const Ended ended = window_->program().wait(conversion_limit);
        ASSERT_FALSE(ended.timed_out) << "the program did not end after its window closed";
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.out, "");
    }

    TempDir folder_;
    std::optional<ProgramWindow> window_;
};

TEST_F(Window, OtherClientsSeeItsTitleAndIcon) {
    // The title and icon are properties that GLFW may set after the window is shown, so both are read until they are
    // complete or the deadline passes.
    const auto id = std::to_string(window_->window());
    const std::string title = "_NET_WM_NAME(UTF8_STRING) = \"Kestravel v0.6\"\n";
    Ended name;
    EXPECT_TRUE(eventually(
        [&] {
            name = run_program(XPROP_EXE, {"-id", id, "_NET_WM_NAME"}, folder_.path());
            return name.status == 0 && name.out == title;
        },
        reaction_limit))
        << "xprop: " << name.status << " " << name.out << name.err;

    // A format of our own makes xprop list the numbers instead of drawing the icon.
    constexpr std::size_t icon_items = 2U + 128U * 129U;
    Ended icon;
    std::vector<std::uint32_t> cardinals;
    EXPECT_TRUE(eventually(
        [&] {
            icon = run_program(XPROP_EXE, {"-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", " $0+\n", "_NET_WM_ICON"},
                               folder_.path());
            cardinals = icon.status == 0 ? icon_numbers(icon.out) : std::vector<std::uint32_t>{};
            return cardinals.size() == icon_items;
        },
        reaction_limit))
        << "xprop: " << icon.status << " " << icon.out.substr(0, 200) << icon.err;
    ASSERT_GE(cardinals.size(), 2U) << icon.out.substr(0, 200);
    EXPECT_EQ(cardinals[0], 128U);
    EXPECT_EQ(cardinals[1], 129U);
    ASSERT_EQ(cardinals.size(), icon_items);

    // The pixels must be the icon file's, each packed as ARGB.
    const std::string png = read_file(fs::path(KESTRAVEL_SOURCE_DIR) / "assets" / "icon.png");
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* rgba = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &width, &height, &channels, 4);
    ASSERT_NE(rgba, nullptr) << "assets/icon.png does not decode";
    ASSERT_EQ(width * height, 128 * 129);
    std::size_t different = 0;
    for (std::size_t i = 0; i < 128U * 129U; ++i) {
        const unsigned char* p = rgba + 4 * i;
        const std::uint32_t argb =
            std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        different += cardinals[2 + i] != argb ? 1U : 0U;
    }
    stbi_image_free(rgba);
    EXPECT_EQ(different, 0U) << "icon pixels that differ from assets/icon.png";
}

struct DropCase {
    const char* name;
    std::vector<std::string> files;
};

void PrintTo(const DropCase& drop, std::ostream* out) {
    *out << drop.name;
}

class WindowDrop : public Window, public ::testing::WithParamInterface<DropCase> {};

TEST_P(WindowDrop, ConvertsEveryDroppedFileBesideIt) {
    std::vector<fs::path> dropped;
    std::set<std::string> expected = {"browser.sh", "xdg"};
    for (const std::string& name : GetParam().files) {
        dropped.push_back(folder_ / name);
        fs::copy_file(fs::path(KESTRAVEL_SOURCE_DIR) / "samples" / "sample.tsv", dropped.back());
        const std::string stem = fs::path(name).stem().string();
        expected.insert({name, stem + ".run1.ld", stem + ".run2.ld"});
    }
    XSession& x = window_->x();
    ASSERT_EQ(x.drop_files(window_->window(), dropped, Clock::now() + reaction_limit), "");
    EXPECT_TRUE(window_->nudge_until([&] { return folder_.entries() == expected; }, conversion_limit))
        << "expected the inputs and their two logs each, nothing else; found "
        << ::testing::PrintToString(folder_.entries());
    for (const std::string& log : names_ending(folder_.path(), ".ld")) {
        const auto dump = run_program(LD_DUMP_EXE, {log}, folder_.path());
        EXPECT_EQ(dump.status, 0) << log << ":\n" << dump.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Drops, WindowDrop,
                         ::testing::Values(DropCase{"OneFileNeedingPercentEncoding", {"stage one \xC3\xA9 100%.tsv"}},
                                           DropCase{"TwoFilesAtOnce", {"first.tsv", "second run.tsv"}}),
                         [](const ::testing::TestParamInfo<DropCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(Window, StatusTextFollowsTheConversions) {
    std::optional<Span> prompt;
    ASSERT_TRUE(window_->nudge_until([&] {
        prompt = status_box(window_->shot());
        return prompt.has_value();
    })) << "no status text at the start";

    // One drop of a file that fails at once and a large one that converts well: the good result is read last.
    const fs::path large = folder_ / "large.tsv";
    ASSERT_NO_FATAL_FAILURE(generate_telemetry(large, large_file_rows));
    write_file(folder_ / "notes.tsv", "not telemetry\n");
    XSession& x = window_->x();
    ASSERT_EQ(x.drop_files(window_->window(), {large, folder_ / "notes.tsv"}, Clock::now() + reaction_limit), "");
    ASSERT_TRUE(window_->nudge_until([&] { return window_->program().has_open(large); }))
        << "the dropped file was never opened";

    // "Converting 1 files..." is one line, narrower than the prompt; it stays until a frame has read the result, so it
    // cannot be missed.
    std::optional<Span> converting;
    ASSERT_TRUE(window_->nudge_until([&] {
        converting = status_box(window_->shot());
        return converting && converting != prompt;
    })) << describe(converting);
    EXPECT_LT(2 * (converting->bottom - converting->top), 3 * (prompt->bottom - prompt->top)) << describe(converting);
    EXPECT_LT(converting->right - converting->left, prompt->right - prompt->left) << describe(converting);

    // The batch had a failed file, so its end adds an empty line and "Invalid file" under the prompt.
    std::optional<Span> now;
    EXPECT_TRUE(window_->nudge_until(
        [&] {
            now = status_box(window_->shot());
            return now && now->bottom - now->top > 2 * (prompt->bottom - prompt->top);
        },
        conversion_limit))
        << "no \"Invalid file\" under the prompt after the batch: " << describe(now);
    if (now) {
        EXPECT_EQ(now->left, prompt->left) << "the prompt is the widest line, centred as before";
        EXPECT_EQ(now->right, prompt->right);
    }
    EXPECT_EQ(names_ending(folder_.path(), ".ld"), std::vector<std::string>{"large.ld"});

    // A batch of one good file afterwards clears it.
    fs::copy_file(fs::path(KESTRAVEL_SOURCE_DIR) / "samples" / "sample.tsv", folder_ / "good.tsv");
    ASSERT_EQ(x.drop_files(window_->window(), {folder_ / "good.tsv"}, Clock::now() + reaction_limit), "");
    EXPECT_TRUE(window_->nudge_until([&] {
        now = status_box(window_->shot());
        return now == prompt;
    })) << "\"Invalid file\" stayed after a good file: "
        << describe(now);
}

TEST_F(Window, TheStatusStandsAloneInTheMiddleOfTheWholeWindow) {
    const Image image = window_->shot();
    const std::optional<Span> status = status_box(image);
    ASSERT_TRUE(status) << "no status text";
    const std::vector<Span> links = link_spans(image);
    ASSERT_FALSE(links.empty()) << "no footer links";
    // Well above the footer's frame, which begins a padding above its letters.
    const int above_footer = links.front().top - 16;
    ASSERT_GT(above_footer, status->bottom + 2) << describe(status);

    // The panel's own fill around the text, up to its border: no box, band or other drawing of the window's own.
    const int middle_x = image.width / 2;
    const int middle_y = (status->top + status->bottom) / 2;
    for (const auto& [from, step, to] :
         {std::tuple{Point{2, middle_y}, Point{1, 0}, Point{status->left - 2, middle_y}},
          std::tuple{Point{image.width - 3, middle_y}, Point{-1, 0}, Point{status->right + 2, middle_y}},
          std::tuple{Point{middle_x, 2}, Point{0, 1}, Point{middle_x, status->top - 2}},
          std::tuple{Point{middle_x, status->bottom + 2}, Point{0, 1}, Point{middle_x, above_footer}}}) {
        const std::vector<Point> other = off_background(image, from, step, to);
        EXPECT_TRUE(other.empty()) << "not the toolkit's fill at " << other.front().x << "," << other.front().y
                                   << " on the way from " << from.x << "," << from.y;
    }

    // Centred across, and in the whole height, the footer's strip included: the letters' ink sits a few pixels lower
    // in its line than the line's middle (capitals above, descenders below), never by half the footer's height.
    const int left = status->left;
    const int right = image.width - 1 - status->right;
    EXPECT_LE(std::abs(left - right), 2) << describe(status);
    const int top = status->top;
    const int bottom = image.height - 1 - status->bottom;
    EXPECT_LE(std::abs(top - bottom), 6) << describe(status) << " in a window " << image.height << " high";
}

TEST_F(Window, SetsNoSmallestSize) {
    const auto id = std::to_string(window_->window());
    Ended hints;
    EXPECT_TRUE(eventually(
        [&] {
            hints = run_program(XPROP_EXE, {"-id", id, "WM_NORMAL_HINTS"}, folder_.path());
            return hints.status == 0 && hints.out.starts_with("WM_NORMAL_HINTS(WM_SIZE_HINTS):");
        },
        reaction_limit))
        << "xprop: " << hints.status << " " << hints.out << hints.err;
    EXPECT_EQ(hints.out.find("minimum size"), std::string::npos) << hints.out;
}

TEST_F(Window, FooterLinksOpenTheirPagesInTheBrowser) {
    const std::vector<Span> before = link_spans(window_->shot());
    // On screen the links read left to right as the footer lists them.
    std::vector<const kestravel::footer::Item*> expected;
    for (const kestravel::footer::Item& item : kestravel::footer::items) {
        if (item.address != nullptr) {
            expected.push_back(&item);
        }
    }
    ASSERT_EQ(before.size(), expected.size());

    std::string log;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]->text);
        fs::remove(window_->browser_log());
        const Point at = before[i].centre();
        // The press must land in a frame that already has the pointer over the link.
        ASSERT_TRUE(window_->nudge_until([&] { return shows_hovered(window_->shot(), before[i]); }, reaction_limit, at))
            << "the link never showed the pointer over it";
        window_->x().click(window_->window(), at);
        EXPECT_TRUE(window_->nudge_until(
            [&] {
                log = read_file(window_->browser_log());
                return !log.empty();
            },
            reaction_limit, at))
            << "the stand-in browser was never started";
        EXPECT_EQ(log, std::string(expected[i]->address) + "\n");
    }
    // Away from the links, the footer looks as it did before the clicks.
    ASSERT_TRUE(window_->nudge_until([&] { return link_spans(window_->shot()) == before; }))
        << "the footer changed after the clicks";
}

TEST_F(Window, CloseMessageEndsTheProgramQuietly) {
    close_and_expect_quiet_end();
}

TEST_F(Window, CloseWhileConvertingLetsTheRunningConversionFinish) {
    const fs::path large = folder_ / "large.tsv";
    ASSERT_NO_FATAL_FAILURE(generate_telemetry(large, large_file_rows));
    ASSERT_EQ(window_->x().drop_files(window_->window(), {large}, Clock::now() + reaction_limit), "");
    ASSERT_TRUE(window_->nudge_until([&] { return window_->program().has_open(large); }))
        << "the dropped file was never opened";
    close_and_expect_quiet_end();
    // Complete logs only: no temporary file, and the running conversion finished.
    EXPECT_EQ(names_ending(folder_.path(), ".tmp"), std::vector<std::string>{});
    ASSERT_EQ(names_ending(folder_.path(), ".ld"), std::vector<std::string>{"large.ld"});
    const auto dump = run_program(LD_DUMP_EXE, {"large.ld"}, folder_.path());
    EXPECT_EQ(dump.status, 0) << dump.out;
}

struct LaunchFailureCase {
    const char* name;
    bool needs_display;
    kestravel::test::EnvironmentChanges environment;
};

void PrintTo(const LaunchFailureCase& launch, std::ostream* out) {
    *out << launch.name;
}

class WindowLaunchFailure : public ::testing::TestWithParam<LaunchFailureCase> {};

// A window that cannot be made is a failure the user must see, not a silent success.
TEST_P(WindowLaunchFailure, EndsWithStatusOneAndAMessage) {
    if (GetParam().needs_display) {
        SKIP_WITHOUT_WINDOWS();
    }
    TempDir folder;
    Child program(KESTRAVEL_EXE, {}, folder.path(), GetParam().environment);
    ASSERT_NE(program.pid(), 0);
    const Ended ended = program.wait(window_start_limit);
    ASSERT_FALSE(ended.timed_out) << "still running: did a window open after all?";
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "");
    const std::string& err = ended.err;
    EXPECT_NE(err.find("window"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with('\n')) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Launch, WindowLaunchFailure,
    ::testing::Values(
        LaunchFailureCase{"NoDisplay", false, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
        LaunchFailureCase{"OpenGlOlderThan33", true, {{"MESA_GL_VERSION_OVERRIDE", "3.0"}}}),
    [](const ::testing::TestParamInfo<LaunchFailureCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
