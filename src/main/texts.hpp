#pragma once

#include <string_view>

#include "kestravel_version.hpp"

// The program's own fixed texts, shared by the console and the window; the footer's items and the outside addresses
// are in footer_links.hpp.
namespace kestravel::texts {
// The banner's first line and the window's title: a fixed text, not built from the release's number.
inline constexpr const char* application_title = "Kestravel v0.6";
// A release may add a part to its number (0.6.1), never change the major and minor number that the title shows.
static_assert(std::string_view(application_title).size() == 14, "the title is 14 bytes");
static_assert(std::string_view(KESTRAVEL_VERSION) == "0.6" || std::string_view(KESTRAVEL_VERSION).starts_with("0.6."),
              "the release's number must start with the title's 0.6");
// The physics plugin's name, which the credits read on from: plain in the console's banner, a link in the footer.
inline constexpr const char* plugin_name = "NGP";
// Begins with a space to read on from the plugin's name; the trailing space keeps the footer's copy off whatever
// follows it, and the banner leaves it out.
inline constexpr const char* credits = " physics plugin by WorkerBee, converter by the Kestravel developers ";
inline constexpr const char* plugin_note = "Designed to be used with RallySimFans plugin";
inline constexpr const char* background_failed = "Background thread failed.";
inline constexpr const char* send_failed = "Could not send a file to background thread";
}  // namespace kestravel::texts
