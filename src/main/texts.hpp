#pragma once

#include "kestravel_version.hpp"

// The program's own fixed texts, shared by the console and the window; the footer's items and the outside addresses
// are in footer_links.hpp.
namespace kestravel::texts {
inline constexpr const char* application_title = "Kestravel v" KESTRAVEL_VERSION;
// The physics plugin's name, which the credits read on from: plain in the console's banner, a link in the footer.
inline constexpr const char* plugin_name = "NGP";
// Begins with a space to read on from the plugin's name; the trailing space keeps the footer's copy off whatever
// follows it, and the banner leaves it out.
inline constexpr const char* credits = " physics plugin by WorkerBee, converter by the Kestravel developers ";
inline constexpr const char* plugin_note = "Designed to be used with RallySimFans plugin";
inline constexpr const char* background_failed = "Background thread failed.";
inline constexpr const char* send_failed = "Could not send a file to background thread";
}  // namespace kestravel::texts
