#pragma once

#include <filesystem>

// What the window needs from the operating system; one source file per system implements it.
namespace kestravel::platform {

// Hides the console window the program was started with, if it has one; does nothing where programs get none, and
// never fails.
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
