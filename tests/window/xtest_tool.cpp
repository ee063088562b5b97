// xtest_tool: drives another program's X window from a shell, for trying the
// window by hand and for taking screenshots outside the tests.
//   xtest_tool window PID [SECONDS]     prints the id of the process's window
//   xtest_tool drop WINDOW FILE...      drops the files onto it by XDND
//   xtest_tool move WINDOW X Y          moves the pointer over it
//   xtest_tool click WINDOW X Y         clicks the left button on it (move there first)
//   xtest_tool close WINDOW             sends it WM_DELETE_WINDOW
//   xtest_tool shot WINDOW FILE.png     saves its pixels
//   xtest_tool settle WINDOW FILE.png [SECONDS [QUIET]]
//                                       saves its pixels once they have stayed the same for QUIET seconds (default
//                                       1) while the pointer moved over it, and prints their size as WIDTHxHEIGHT
// Exit status: 0 done, 1 failed (with a message), 2 wrong usage.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "support/poll.hpp"
#include "x_client.hpp"

namespace {

using namespace kestravel::xtest;

int usage() {
    std::fputs(
        "usage: xtest_tool window PID [SECONDS] | drop WINDOW FILE... | move WINDOW X Y | click WINDOW X Y | "
        "close WINDOW | shot WINDOW FILE.png | settle WINDOW FILE.png [SECONDS [QUIET]]\n",
        stderr);
    return 2;
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Returns the window's pixels once `quiet` seconds of captures have shown the same picture of more than one colour,
// or nothing after `limit` seconds. The pointer moves by a pixel near the top left corner meanwhile: an idle window
// draws only on events, and there it points at nothing that reacts.
std::optional<Image> settled(XSession& session, WindowId window, double limit, double quiet) {
    std::optional<Image> last;
    auto same_since = Clock::now();
    int step = 0;
    const bool settled_in_time = kestravel::test::poll_until(
        [&] {
            Image shot = session.capture(window);
            const bool drawn = std::ranges::any_of(shot.pixels, [&](Rgb pixel) { return pixel != shot.pixels[0]; });
            if (!drawn || !last || shot.pixels != last->pixels) {
                last = std::move(shot);
                same_since = Clock::now();
                return false;
            }
            return Clock::now() - same_since >= std::chrono::duration<double>(quiet);
        },
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limit)),
        std::chrono::milliseconds(100),
        [&] {
            session.move_pointer(window, {12 + ++step % 2, 12});
        });
    return settled_in_time ? last : std::nullopt;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "xtest_tool: %s\n", message.c_str());
    return 1;
}

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return usage();
    }
    const std::string& command = args[0];
    XSession session;
    if (command == "window") {
        const WindowId window = session.wait_for_window(static_cast<pid_t>(std::stol(args[1])),
                                                        after(args.size() > 2 ? std::stod(args[2]) : 10.0));
        if (window == 0) {
            return fail("no window of process " + args[1]);
        }
        std::printf("%lu\n", window);
        return 0;
    }
    const WindowId window = std::stoul(args[1], nullptr, 0);
    if (command == "drop" && args.size() > 2) {
        const std::vector<std::filesystem::path> files(args.begin() + 2, args.end());
        const std::string problem = session.drop_files(window, files, Clock::now() + std::chrono::seconds(10));
        return problem.empty() ? 0 : fail(problem);
    }
    if ((command == "move" || command == "click") && args.size() == 4) {
        const Point at{std::stoi(args[2]), std::stoi(args[3])};
        command == "move" ? session.move_pointer(window, at) : session.click(window, at);
        return 0;
    }
    if (command == "close" && args.size() == 2) {
        session.request_close(window);
        return 0;
    }
    if (command == "shot" && args.size() == 3) {
        return save_png(session.capture(window), args[2]) ? 0 : fail("cannot write " + args[2]);
    }
    if (command == "settle" && args.size() >= 3 && args.size() <= 5) {
        const std::optional<Image> image = settled(session, window, args.size() > 3 ? std::stod(args[3]) : 30.0,
                                                   args.size() > 4 ? std::stod(args[4]) : 1.0);
        if (!image) {
            return fail("the window's picture did not settle in time");
        }
        std::printf("%dx%d\n", image->width, image->height);
        return save_png(*image, args[2]) ? 0 : fail("cannot write " + args[2]);
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
