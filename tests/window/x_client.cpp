#include "x_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "support/poll.hpp"

namespace kestravel::xtest {
namespace {

// The last X protocol error seen; Xlib's default handler would end the test process over a window that has just gone
// away.
int last_x_error = 0;

int record_x_error(Display*, XErrorEvent* error) {
    last_x_error = error->error_code;
    return 0;
}

// Returns how far a channel mask must be shifted right to bring it to bit 0.
int mask_shift(unsigned long mask) {
    return mask == 0 ? 0 : std::countr_zero(mask);
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    const unsigned long value = (pixel & mask) >> mask_shift(mask);
    const unsigned long max = mask >> mask_shift(mask);
    return static_cast<std::uint8_t>(max == 0 ? 0 : value * 255 / max);
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string uri_list(const std::vector<std::filesystem::path>& files) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string list;
    for (const std::filesystem::path& file : files) {
        list += "file://";
        for (const char byte : std::filesystem::absolute(file).string()) {
            const auto c = static_cast<unsigned char>(byte);
            if (is_unreserved(c)) {
                list += byte;
            } else {
                list += '%';
                list += hex[c >> 4];
                list += hex[c & 0xF];
            }
        }
        list += "\r\n";
    }
    return list;
}

bool save_png(const Image& image, const std::filesystem::path& path) {
    return stbi_write_png(path.c_str(), image.width, image.height, 3, image.pixels.data(), image.width * 3) != 0;
}

struct XSession::State {
    Display* display = nullptr;
    Window root = 0;

    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // Returns the first 32-bit item of a window property, or `fallback` when it is missing.
    unsigned long property_item(Window window, Atom property, Atom type, unsigned long fallback) const {
        Atom actual_type = 0;
        int actual_format = 0;
        unsigned long count = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        unsigned long item = fallback;
        if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format, &count,
                               &left, &data) == Success &&
            data != nullptr && actual_format == 32 && count == 1) {
            item = *reinterpret_cast<unsigned long*>(data);
        }
        if (data != nullptr) {
            XFree(data);
        }
        return item;
    }

    // Returns the next event, or false when none arrives before `deadline`.
    bool next_event(XEvent& event, Clock::time_point deadline) const {
        while (XPending(display) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
        XNextEvent(display, &event);
        return true;
    }

    void send_client_message(Window to, Atom type, std::initializer_list<long> data) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = to;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        std::copy(data.begin(), data.end(), event.xclient.data.l);
        XSendEvent(display, to, False, NoEventMask, &event);
        XFlush(display);
    }

    Point to_root(Window window, Point at) const {
        Window child = 0;
        Point root_point;
        XTranslateCoordinates(display, window, root, at.x, at.y, &root_point.x, &root_point.y, &child);
        return root_point;
    }

    // Returns the server's current time, which selection ownership and XDND need.
    Time server_time(Window own) const {
        XSelectInput(display, own, PropertyChangeMask);
        const Atom stamp = atom("KESTRAVEL_TEST_TIMESTAMP");
        XChangeProperty(display, own, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event{};
        while (true) {
            XWindowEvent(display, own, PropertyChangeMask, &event);
            if (event.xproperty.atom == stamp) {
                return event.xproperty.time;
            }
        }
    }
};

XSession::XSession() : state_(std::make_unique<State>()) {
    XSetErrorHandler(record_x_error);
    state_->display = XOpenDisplay(nullptr);
    if (state_->display == nullptr) {
        throw std::runtime_error("cannot open the X display named by DISPLAY");
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(state_->display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(state_->display);
        throw std::runtime_error("the X server lacks the XTest extension");
    }
    state_->root = DefaultRootWindow(state_->display);
}

XSession::~XSession() {
    XCloseDisplay(state_->display);
}

WindowId XSession::wait_for_window(pid_t pid, Clock::time_point deadline) {
    const Atom pid_atom = state_->atom("_NET_WM_PID");
    WindowId found = 0;
    const auto shown_window_of_pid = [&] {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(state_->display, state_->root, &root_return, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && found == 0; ++i) {
                if (state_->property_item(children[i], pid_atom, XA_CARDINAL, 0) == static_cast<unsigned long>(pid) &&
                    is_shown(children[i])) {
                    found = children[i];
                }
            }
            XFree(children);
        }
        return found != 0;
    };
    test::poll_until(shown_window_of_pid, deadline - Clock::now(), std::chrono::milliseconds(50));
    return found;
}

bool XSession::is_shown(WindowId window) {
    XWindowAttributes attributes{};
    last_x_error = 0;
    const Status ok = XGetWindowAttributes(state_->display, window, &attributes);
    XSync(state_->display, False);
    return ok != 0 && last_x_error == 0 && attributes.map_state == IsViewable;
}

Image XSession::capture(WindowId window) {
    XWindowAttributes attributes{};
    last_x_error = 0;
    if (XGetWindowAttributes(state_->display, window, &attributes) == 0 || attributes.map_state != IsViewable) {
        throw std::runtime_error("the window to capture is not shown");
    }
    XImage* shot = XGetImage(state_->display, window, 0, 0, static_cast<unsigned int>(attributes.width),
                             static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap);
    XSync(state_->display, False);
    if (shot == nullptr || last_x_error != 0) {
        throw std::runtime_error("XGetImage failed on the window");
    }
    Image image{attributes.width, attributes.height, {}};
    image.pixels.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            image.pixels.push_back(
                {channel(pixel, shot->red_mask), channel(pixel, shot->green_mask), channel(pixel, shot->blue_mask)});
        }
    }
    XDestroyImage(shot);
    return image;
}

void XSession::move_pointer(WindowId window, Point at) {
    const Point root_point = state_->to_root(window, at);
    XTestFakeMotionEvent(state_->display, -1, root_point.x, root_point.y, CurrentTime);
    XSync(state_->display, False);
}

void XSession::click(WindowId window, Point at) {
    XSetInputFocus(state_->display, window, RevertToParent, CurrentTime);
    move_pointer(window, at);
    XTestFakeButtonEvent(state_->display, 1, True, CurrentTime);
    XSync(state_->display, False);
    XTestFakeButtonEvent(state_->display, 1, False, CurrentTime);
    XSync(state_->display, False);
}

void XSession::request_close(WindowId window) {
    state_->send_client_message(window, state_->atom("WM_PROTOCOLS"),
                                {static_cast<long>(state_->atom("WM_DELETE_WINDOW")), CurrentTime});
}

std::string XSession::drop_files(WindowId window, const std::vector<std::filesystem::path>& files,
                                 Clock::time_point deadline) {
    State& x = *state_;
    const Atom xdnd_aware = x.atom("XdndAware");
    const Atom uri_list_type = x.atom("text/uri-list");
    const Atom selection = x.atom("XdndSelection");
    const Atom status = x.atom("XdndStatus");
    const Atom finished = x.atom("XdndFinished");
    const Atom copy = x.atom("XdndActionCopy");

    const unsigned long version = x.property_item(window, xdnd_aware, XA_ATOM, 0);
    if (version < 5) {
        return "the window does not announce XDND version 5 (XdndAware is " + std::to_string(version) + ")";
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x.display, window, &attributes) == 0) {
        return "the window is gone";
    }

    const Window source = XCreateSimpleWindow(x.display, x.root, -10, -10, 1, 1, 0, 0, 0);
    struct SourceWindow {
        Display* display;
        Window window;
        ~SourceWindow() {
            XDestroyWindow(display, window);
            XSync(display, False);
        }
    } source_guard{x.display, source};
    const Time now = x.server_time(source);
    XSetSelectionOwner(x.display, selection, source, now);
    if (XGetSelectionOwner(x.display, selection) != source) {
        return "could not own XdndSelection";
    }
    const std::string uris = uri_list(files);
    const auto long_of = [](unsigned long value) { return static_cast<long>(value); };

    x.send_client_message(window, x.atom("XdndEnter"), {long_of(source), 5L << 24, long_of(uri_list_type), 0, 0});
    const Point centre = x.to_root(window, {attributes.width / 2, attributes.height / 2});
    x.send_client_message(window, x.atom("XdndPosition"),
                          {long_of(source), 0, (long{centre.x} << 16) | centre.y, long_of(now), long_of(copy)});

    XEvent event{};
    bool accepted = false;
    while (!accepted) {
        if (!x.next_event(event, deadline)) {
            return "no XdndStatus after XdndPosition";
        }
        if (event.type == ClientMessage && event.xclient.message_type == status &&
            static_cast<Window>(event.xclient.data.l[0]) == window) {
            if ((event.xclient.data.l[1] & 1) == 0) {
                return "the window refused text/uri-list in XdndStatus";
            }
            accepted = true;
        }
    }

    x.send_client_message(window, x.atom("XdndDrop"), {long_of(source), 0, long_of(now), 0, 0});
    bool served = false;
    while (true) {
        if (!x.next_event(event, deadline)) {
            return served ? "no XdndFinished after the URI list was served"
                          : "the window never asked for the dropped data";
        }
        if (event.type == SelectionRequest && event.xselectionrequest.selection == selection) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = 0;
            if (request.target == uri_list_type && request.property != 0) {
                XChangeProperty(x.display, request.requestor, request.property, uri_list_type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
                reply.xselection.property = request.property;
                served = true;
            }
            XSendEvent(x.display, request.requestor, False, NoEventMask, &reply);
            XFlush(x.display);
        } else if (event.type == ClientMessage && event.xclient.message_type == finished &&
                   static_cast<Window>(event.xclient.data.l[0]) == window) {
            // Only the sender is checked: GLFW 3.3 puts the byte count it read into data.l[1], where XDND 5 has the
            // accepted bit.
            return served ? std::string{} : "XdndFinished came before the URI list was asked for";
        }
    }
}

}  // namespace kestravel::xtest
