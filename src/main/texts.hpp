#pragma once

#include "kestravel_version.hpp"

// The program's own fixed texts, shared by the console and the window; the
// footer's texts and the outside addresses are in footer_links.hpp.
namespace kestravel::texts {
inline constexpr const char* application_title = "Kestravel v" KESTRAVEL_VERSION;
// The banner's credits line; the footer says the same beside its plugin link.
inline constexpr const char* console_credits = "NGP physics plugin by WorkerBee, converter by the Kestravel developers";
inline constexpr const char* plugin_note = "Designed to be used with RallySimFans plugin";
inline constexpr const char* background_failed = "Background thread failed.";
inline constexpr const char* send_failed = "Could not send a file to background thread";
}  // namespace kestravel::texts
