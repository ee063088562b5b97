#pragma once

// An X client that acts on another program's window the way a user and a desktop would: it finds the window, reads its
// pixels, moves and clicks the pointer, drops files onto it by XDND and asks it to close. Xlib stays inside
// x_client.cpp because its macros (None, Bool, Status...) break other headers.

#include <sys/types.h>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestravel::xtest {

using Clock = std::chrono::steady_clock;
using WindowId = unsigned long;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    auto operator<=>(const Rgb&) const = default;
};

struct Point {
    int x = 0;
    int y = 0;
    auto operator<=>(const Point&) const = default;
};

// A window's pixels, rows from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Returns `files` as a text/uri-list: absolute file:// URIs, every byte outside the unreserved set and '/'
// percent-encoded, each line ending in CR LF.
std::string uri_list(const std::vector<std::filesystem::path>& files);

// Returns false when writing `image` as a PNG file at `path` failed.
bool save_png(const Image& image, const std::filesystem::path& path);

class XSession {
public:
    // Connects to the display named by DISPLAY; throws std::runtime_error when no X server answers or it lacks the
    // XTest extension.
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Returns the mapped top-level window of process `pid`, or 0 when none is shown before `deadline`.
    WindowId wait_for_window(pid_t pid, Clock::time_point deadline);

    // Returns whether `window` still exists and is mapped.
    bool is_shown(WindowId window);

    // Returns the window's contents as the server holds them; throws std::runtime_error when the window is gone.
    Image capture(WindowId window);

    // Moves the real pointer to `at` inside the window (window coordinates).
    void move_pointer(WindowId window, Point at);

    // Gives the window the input focus, as a click-to-focus window manager would, then presses and releases the left
    // button at `at`. The window sees a click only when a frame of its own has seen the pointer there first (Dear
    // ImGui's buttons), so a caller moves the pointer and waits for that, e.g. for the hovered look, before clicking.
    void click(WindowId window, Point at);

    // Sends WM_PROTOCOLS / WM_DELETE_WINDOW, the message a window manager sends when the user closes a window.
    void request_close(WindowId window);

    // Drops `files` onto the middle of the window through XDND version 5 and serves their URI list; returns an empty
    // string once the window has sent XdndFinished, else what went wrong (refusal, no answer by `deadline`).
    std::string drop_files(WindowId window, const std::vector<std::filesystem::path>& files,
                           Clock::time_point deadline);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestravel::xtest
