#include "main/window_shell.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/platform.hpp"
#include "main/window_view.hpp"

namespace kestravel {

namespace {

// The window's first size in screen coordinates at a content scale of 1: wide enough for the footer on one line.
constexpr int initial_width = 760;
constexpr int initial_height = 440;
// While files wait or convert, frames run at least this often so that hand-overs and results need no pointer motion.
constexpr double busy_frame_interval = 1.0 / 30;
// Frames drawn after each burst of events, so that ImGui's one-frame-late hover and cursor changes reach the screen.
constexpr int settle_frames = 2;

// The description of the last error GLFW reported on this thread, for the message shown when the window fails.
std::string& last_glfw_error() {
    thread_local std::string description;
    return description;
}

// Keeps GLFW's description of an error; GLFW is C, so nothing may be thrown back into it.
void remember_glfw_error(int /*code*/, const char* description) noexcept {
    try {
        last_glfw_error() = description != nullptr ? description : "unknown error";
    } catch (...) {
        // Out of memory: the message shown falls back to the generic failure.
    }
}

// Returns `what` followed by GLFW's explanation when it gave one.
std::string failure(const char* what) {
    std::string message = what;
    if (!last_glfw_error().empty()) {
        message += ": " + last_glfw_error();
    }
    return message;
}

// Appends the paths of one drop to the list the window was given; GLFW calls it from its event functions on the UI
// thread.
void collect_drop(GLFWwindow* window, int count, const char** paths) noexcept {
    auto* dropped = static_cast<std::vector<std::filesystem::path>*>(glfwGetWindowUserPointer(window));
    try {
        for (int index = 0; index < count; ++index) {
            dropped->push_back(platform::dropped_path(paths[index]));
        }
    } catch (...) {
        // Out of memory: the files of this drop that did not fit are not converted, as if never dropped.
    }
}

// Ends GLFW when the shell leaves, on every path.
struct GlfwSession {
    GlfwSession() = default;
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;
    ~GlfwSession() { glfwTerminate(); }
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const noexcept { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Owns the ImGui context and whichever of its two backends started, and shuts them down in reverse order.
class ImGuiSession {
public:
    ImGuiSession() {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // The program keeps nothing between runs: no window layout file and no log file.
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
    }
    ImGuiSession(const ImGuiSession&) = delete;
    ImGuiSession& operator=(const ImGuiSession&) = delete;
    ~ImGuiSession() {
        if (renderer_started_) {
            ImGui_ImplOpenGL3_Shutdown();
        }
        if (platform_started_) {
            ImGui_ImplGlfw_Shutdown();
        }
        ImGui::DestroyContext();
    }

    // Returns false when ImGui cannot drive `window` or its OpenGL 3.3 context.
    bool start_backends(GLFWwindow* window) {
        platform_started_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
        renderer_started_ = platform_started_ && ImGui_ImplOpenGL3_Init("#version 330 core");
        return renderer_started_;
    }

private:
    bool platform_started_ = false;
    bool renderer_started_ = false;
};

// Waits for the next reason to draw a frame: at most a short while when work is under way, else for input.
void wait_for_frame(const ConverterApp& app, int& frames_to_settle) {
    if (app.pending_count > 0 || !app.dropped_files.empty()) {
        glfwWaitEventsTimeout(busy_frame_interval);
        frames_to_settle = settle_frames;
    } else if (frames_to_settle > 0) {
        glfwPollEvents();
        --frames_to_settle;
    } else {
        glfwWaitEvents();
        frames_to_settle = settle_frames;
    }
}

// Returns a new window with an OpenGL 3.3 context, `title` and `icon`; fails with the reason.
std::expected<WindowHandle, std::string> create_window(const char* title, const IconPixels& icon) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    WindowHandle window(glfwCreateWindow(initial_width, initial_height, title, nullptr, nullptr));
    if (!window) {
        return std::unexpected(failure("no OpenGL 3.3 window could be created"));
    }
    if (icon.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        icon.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(std::string("the window icon is too large"));
    }
    // GLFW copies the pixels and never writes them; the cast only meets its C signature.
    GLFWimage image{static_cast<int>(icon.width), static_cast<int>(icon.height),
                    const_cast<unsigned char*>(icon.rgba.data())};
    glfwSetWindowIcon(window.get(), 1, &image);
    return window;
}

// Runs one frame of `app` with `input`, draws it into `window` and opens the link clicked in it.
void draw_frame(GLFWwindow* window, ConverterApp& app, FrameInput input, const WindowFonts& fonts) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const std::string status = app.update(std::move(input));
    const char* clicked_address = draw_window(status, fonts);
    ImGui::Render();
    if (clicked_address != nullptr) {
        // A browser that cannot be started leaves the window as it was: there is nothing the user could do here.
        static_cast<void>(platform::open_address(clicked_address));
    }
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    // sRGB 12, 12, 12 at alpha 180 of 255, premultiplied; the panels paint over all of it.
    constexpr float CLEAR_ALPHA = 180.0F / 255.0F;
    constexpr float CLEAR_LEVEL = 12.0F / 255.0F * CLEAR_ALPHA;
    glClearColor(CLEAR_LEVEL, CLEAR_LEVEL, CLEAR_LEVEL, CLEAR_ALPHA);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

std::expected<void, std::string> run_window(const char* title, const IconPixels& icon, ConverterApp& app) {
    last_glfw_error().clear();
    glfwSetErrorCallback(remember_glfw_error);
    if (glfwInit() == GLFW_FALSE) {
        return std::unexpected(failure("no window system is available"));
    }
    const GlfwSession glfw;
    std::expected<WindowHandle, std::string> window = create_window(title, icon);
    if (!window) {
        return std::unexpected(std::move(window.error()));
    }
    std::vector<std::filesystem::path> dropped;
    glfwSetWindowUserPointer(window->get(), &dropped);
    glfwSetDropCallback(window->get(), collect_drop);
    glfwMakeContextCurrent(window->get());
    glfwSwapInterval(1);

    ImGuiSession imgui;
    float scale = 1;
    glfwGetWindowContentScale(window->get(), &scale, nullptr);
    // The toolkit's own style, its sizes at the display's scale as the fonts are.
    ImGui::GetStyle().ScaleAllSizes(scale);
    const WindowFonts fonts = add_window_fonts(ImGui::GetIO(), scale);
    if (!imgui.start_backends(window->get())) {
        return std::unexpected(failure("OpenGL 3.3 could not be used for drawing"));
    }
    int frames_to_settle = settle_frames;
    while (glfwWindowShouldClose(window->get()) == GLFW_FALSE) {
        wait_for_frame(app, frames_to_settle);
        if (glfwWindowShouldClose(window->get()) == GLFW_TRUE) {
            break;
        }
        platform::reap_finished_openers();
        draw_frame(window->get(), app, FrameInput{std::exchange(dropped, {})}, fonts);
    }
    return {};
}

}  // namespace kestravel
