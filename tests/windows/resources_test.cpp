// The built kestravel.exe's resources, read back through the system's own calls the way Explorer reads them: its icon
// group at every size, its version details and its application manifest.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "main/embedded.hpp"
#include "main/icon.hpp"

namespace kestravel {
namespace {

// The program under test. Its path is the build machine's; under Wine a path from the root names the same file on the
// current (build folder's) drive.
const wchar_t* program() {
    static const std::wstring path = [] {
        const std::string narrow = KESTRAVEL_EXE;
        return std::wstring(narrow.begin(), narrow.end());
    }();
    return path.c_str();
}

// Returns `text` widened, for the ASCII texts of these tests.
std::wstring wide(std::string_view text) {
    return std::wstring(text.begin(), text.end());
}

// The program loaded as data, as Explorer loads it to read its resources.
class ProgramImage {
public:
    ProgramImage()
        : module_(::LoadLibraryExW(program(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;
    ~ProgramImage() {
        if (module_ != nullptr) {
            ::FreeLibrary(module_);
        }
    }
    HMODULE module() const { return module_; }

    // Returns the bytes of the resource `name` of `type`; empty when there is none.
    std::string resource(const wchar_t* name, const wchar_t* type) const {
        const HRSRC found = ::FindResourceW(module_, name, type);
        if (found == nullptr) {
            return {};
        }
        const HGLOBAL loaded = ::LoadResource(module_, found);
        const auto* bytes = static_cast<const char*>(::LockResource(loaded));
        return bytes == nullptr ? std::string() : std::string(bytes, ::SizeofResource(module_, found));
    }

private:
    HMODULE module_;
};

// What an icon looks like at a glance: how much of the square it covers and its mean colour there.
struct Look {
    double coverage = 0;
    double red = 0;
    double green = 0;
    double blue = 0;
};

// Returns the look of `side` × `side` RGBA pixels (`red_first`) or BGRA ones, rows in any order.
Look look_of(const unsigned char* pixels, std::size_t count, bool red_first) {
    Look look;
    double alpha_sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = pixels + i * 4;
        const double alpha = p[3] / 255.0;
        alpha_sum += alpha;
        look.red += alpha * (red_first ? p[0] : p[2]);
        look.green += alpha * p[1];
        look.blue += alpha * (red_first ? p[2] : p[0]);
    }
    if (alpha_sum > 0) {
        look.red /= alpha_sum;
        look.green /= alpha_sum;
        look.blue /= alpha_sum;
    }
    look.coverage = alpha_sum / static_cast<double>(count);
    return look;
}

// The window's artwork padded to a square, as the icon group is made from it.
Look artwork_look() {
    const auto artwork = decode_icon(embedded::icon_png);
    EXPECT_TRUE(artwork.has_value());
    if (!artwork) {
        return {};
    }
    Look look = look_of(artwork->rgba.data(), artwork->rgba.size() / 4, true);
    const double side = std::max(artwork->width, artwork->height);
    look.coverage *= artwork->width * artwork->height / (side * side);
    return look;
}

// Returns the BGRA pixels of `icon`'s colour image, which must be `side` pixels square; empty when it is not.
std::vector<unsigned char> icon_pixels(HICON icon, int side) {
    ICONINFO info{};
    if (::GetIconInfo(icon, &info) == 0) {
        return {};
    }
    std::vector<unsigned char> pixels;
    BITMAP bitmap{};
    if (info.hbmColor != nullptr && ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0 &&
        bitmap.bmWidth == side && bitmap.bmHeight == side) {
        BITMAPINFO format{};
        format.bmiHeader.biSize = sizeof format.bmiHeader;
        format.bmiHeader.biWidth = side;
        format.bmiHeader.biHeight = -side;
        format.bmiHeader.biPlanes = 1;
        format.bmiHeader.biBitCount = 32;
        format.bmiHeader.biCompression = BI_RGB;
        pixels.resize(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4);
        const HDC screen = ::GetDC(nullptr);
        if (::GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(side), pixels.data(), &format, DIB_RGB_COLORS) !=
            side) {
            pixels.clear();
        }
        ::ReleaseDC(nullptr, screen);
    }
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return pixels;
}

#pragma pack(push, 2)
// An icon group's header and entries, as resource files store them.
struct GroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
struct GroupEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bits;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// Explorer shows the first icon group: ours, at 16 to 256 pixels, each decoding to the artwork's look (not blank, not
// another picture).
TEST(ProgramResources, TheIconGroupHasEverySizeAndEachDecodesToTheArtwork) {
    const ProgramImage image;
    ASSERT_NE(image.module(), nullptr) << ::GetLastError();
    std::vector<std::wstring> groups;
    ::EnumResourceNamesW(
        image.module(), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) -> BOOL {
            reinterpret_cast<std::vector<std::wstring>*>(names)->push_back(
                IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(name)) : name);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&groups));
    ASSERT_EQ(groups, std::vector<std::wstring>{L"GLFW_ICON"});

    const std::string group = image.resource(L"GLFW_ICON", MAKEINTRESOURCEW(14));
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    GroupHeader header{};
    std::memcpy(&header, group.data(), sizeof header);
    ASSERT_EQ(header.type, 1);
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupEntry));
    const Look artwork = artwork_look();
    std::set<int> sizes;
    for (WORD i = 0; i < header.count; ++i) {
        GroupEntry entry{};
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        const int side = entry.width == 0 ? 256 : entry.width;
        sizes.insert(side);
        SCOPED_TRACE(std::to_string(side) + " pixels");
        EXPECT_EQ(entry.height, entry.width);
        EXPECT_EQ(entry.bits, 32);
        std::string bytes = image.resource(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3) /* RT_ICON */);
        ASSERT_EQ(bytes.size(), entry.bytes);
        const HICON icon =
            ::CreateIconFromResourceEx(reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), TRUE,
                                       0x00030000, side, side, LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr) << ::GetLastError();
        const std::vector<unsigned char> pixels = icon_pixels(icon, side);
        ::DestroyIcon(icon);
        ASSERT_FALSE(pixels.empty());
        const Look look = look_of(pixels.data(), pixels.size() / 4, false);
        EXPECT_NEAR(look.coverage, artwork.coverage, side < 32 ? 0.08 : 0.04);
        EXPECT_NEAR(look.red, artwork.red, 16);
        EXPECT_NEAR(look.green, artwork.green, 16);
        EXPECT_NEAR(look.blue, artwork.blue, 16);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 256}));
}

// Checks the version block of the program at `path`: filled from the project's version, with its own description and
// file name.
void expect_version_details(const wchar_t* path, const wchar_t* description, const wchar_t* file_name) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u) << ::GetLastError();
    std::vector<unsigned char> block(size);
    ASSERT_NE(::GetFileVersionInfoW(path, 0, size, block.data()), 0);

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_NE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length), 0);
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The project's version, dotted, with missing parts 0.
    std::vector<DWORD> parts;
    for (std::string rest = KESTRAVEL_VERSION; !rest.empty();) {
        const std::size_t dot = rest.find('.');
        parts.push_back(static_cast<DWORD>(std::stoul(rest.substr(0, dot))));
        rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
    }
    parts.resize(4, 0);
    EXPECT_EQ(fixed->dwFileVersionMS, parts[0] << 16 | parts[1]);
    EXPECT_EQ(fixed->dwFileVersionLS, parts[2] << 16 | parts[3]);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_NE(
        ::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length),
        0);
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);  // U.S. English
    EXPECT_EQ(translation[1], 1200);    // Unicode
    const std::map<std::wstring, std::wstring> expected = {
        {L"ProductName", L"Kestravel"},
        {L"FileDescription", description},
        {L"FileVersion", wide(KESTRAVEL_VERSION)},
        {L"ProductVersion", wide(KESTRAVEL_VERSION)},
        {L"LegalCopyright", L"Copyright (c) 2026 The Kestravel developers. MIT License."},
        {L"OriginalFilename", file_name},
        {L"CompanyName", L"The Kestravel developers"},
    };
    for (const auto& [field, value] : expected) {
        wchar_t* text = nullptr;
        const std::wstring query = L"\\StringFileInfo\\040904b0\\" + field;
        ASSERT_NE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length), 0)
            << std::string(field.begin(), field.end());
        EXPECT_EQ(std::wstring(text), value) << std::string(field.begin(), field.end());
    }
}

// File → Properties → Details, for the converter and for the checker beside it.
TEST(ProgramResources, TheVersionDetailsNameEachProgramAndItsVersion) {
    expect_version_details(program(), L"Kestravel: NGP telemetry to MoTeC logs", L"kestravel.exe");
    const std::string checker = KESTRAVEL_CHECK_EXE;
    expect_version_details(std::wstring(checker.begin(), checker.end()).c_str(),
                           L"Kestravel check: why a telemetry file would not convert", L"kestravel-check.exe");
}

// Returns the manifest setting `name` in `space` of the activation context `context`; "(none)" when it has none.
std::wstring setting(HANDLE context, const wchar_t* space, const wchar_t* name) {
    std::wstring value(64, L'\0');
    SIZE_T written = 0;
    if (::QueryActCtxSettingsW(0, context, space, name, value.data(), value.size(), &written) == 0) {
        return L"(none)";
    }
    value.resize(written > 0 ? written - 1 : 0);
    return value;
}

// The manifest is one the system accepts, and says what the program needs:
// per-monitor (v2) DPI awareness, long paths, Windows 10 and 11.
TEST(ProgramResources, TheManifestDeclaresDpiAwarenessLongPathsAndTheSupportedSystems) {
    const ProgramImage image;
    const std::string manifest = image.resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos)
        << manifest;

    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE context = ::CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the system refuses the manifest: " << ::GetLastError();
    const wchar_t* settings_2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    const wchar_t* settings_2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    EXPECT_EQ(setting(context, settings_2016, L"dpiAwareness"), L"PerMonitorV2");
    EXPECT_EQ(setting(context, settings_2005, L"dpiAware"), L"true/pm");
    EXPECT_EQ(setting(context, settings_2016, L"longPathAware"), L"true");
    // The program reads UTF-16 and writes UTF-8 itself; its C runtime predates UTF-8 code pages.
    EXPECT_EQ(setting(context, L"http://schemas.microsoft.com/SMI/2019/WindowsSettings", L"activeCodePage"), L"(none)");
    ::ReleaseActCtx(context);
}

}  // namespace
}  // namespace kestravel
