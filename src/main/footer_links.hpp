#pragma once

// The footer's fixed texts and the pages its links open; every outside address of the program is here.
namespace kestravel::footer {

// A text drawn as a link and the address a click on it opens.
struct Link {
    const char* label;
    const char* address;
};

inline constexpr Link plugin_link{"NGP", "https://www.kegetys.fi/NGP.html"};
// Reads on from the plugin link, so it begins with a space; the trailing space keeps it off whatever follows.
inline constexpr const char* credits = " physics plugin by WorkerBee, converter by the Kestravel developers ";
inline constexpr Link community_link{"rallysimfans.hu", "https://rallysimfans.hu/rbr/index.php"};
inline constexpr const char* separator = "|";
inline constexpr Link viewer_link{"MoTeC",
                                  "https://www.motec.com.au/ResourceDownload/DownloadPayload"
                                  "?ResourceTypeName=Software&ResourceName=i2p.x64Release&Version=01.01.05.0192"};

}  // namespace kestravel::footer
