#pragma once

#include "kestravel_version.hpp"

// The program's own fixed texts, shared by the console and the window; the
// credits and the outside addresses are in footer_links.hpp.
namespace kestravel::texts {
inline constexpr const char* application_title = "Kestravel v" KESTRAVEL_VERSION;
inline constexpr const char* plugin_note = "Designed to be used with RallySimFans plugin";
inline constexpr const char* background_failed = "Background thread failed.";
inline constexpr const char* send_failed = "Could not send a file to background thread";
}  // namespace kestravel::texts
