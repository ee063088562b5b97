#pragma once

#include <filesystem>

// What the window needs from the operating system; one source file per system implements it.
namespace kestravel::platform {

// Returns whether a console that `attached_processes` processes share, as the system counts them, is the program's
// own: made for it alone, as when it is started from the desktop. A prompt's console, which the program only
// borrows, counts the prompt as well; 0 (no console, or no count) is no console of its own.
constexpr bool console_is_own(unsigned long attached_processes) noexcept {
    return attached_processes == 1;
}

// Returns whether the program has a console of its own (console_is_own) at the moment; false where programs get
// none, and when the system cannot tell.
bool has_own_console() noexcept;

// Hides the program's console window when the console is its own, so that the window stands alone; a prompt's console
// stays as it is, since the prompt lives on after the program. Does nothing where programs get none, and never fails.
void hide_console() noexcept;

// Tells the user about a failure that ends the program: on the standard error stream, and where the console is
// hidden also in a message box; never fails.
void report_error(const char* message) noexcept;

// Starts the user's web browser on `address` without waiting for it and without a shell; returns false when no
// browser could be started.
bool open_address(const char* address) noexcept;

// Returns the path of a file dropped onto the window from the text GLFW reports for it; throws std::bad_alloc when out
// of memory.
std::filesystem::path dropped_path(const char* text);

// Collects the browser starters that have ended, without waiting for those still running; never fails.
void reap_finished_openers() noexcept;

}  // namespace kestravel::platform
