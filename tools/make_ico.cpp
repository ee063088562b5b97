// make_ico INPUT.png OUTPUT.ico: writes the program's icon group for Explorer, made from our window artwork at build
// time. The artwork is padded to a square with transparent pixels and scaled to 16, 24, 32, 48, 64 and 256 pixels; the
// small sizes are 32-bit bitmaps with an AND mask, as every Windows version reads them, and the 256-pixel one is
// PNG-compressed, as Windows Vista and later read it. Exits with 0 when the file is written, 1 when the input cannot be
// read or the output written, 2 on bad usage. Runs on the build machine.

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// The sizes Explorer picks from, for its views from "Details" to "Extra large icons".
constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 256};

// A square RGBA image, row by row from the top.
struct Square {
    int side = 0;
    std::vector<unsigned char> rgba;
};

// Appends `value` to `out` in little-endian order, in `bytes` bytes.
void put(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// Returns the artwork centred on a transparent square as wide as its longer side.
Square padded(const unsigned char* rgba, int width, int height) {
    Square square;
    square.side = width > height ? width : height;
    square.rgba.assign(static_cast<std::size_t>(square.side) * static_cast<std::size_t>(square.side) * 4, 0);
    const int left = (square.side - width) / 2;
    const int top = (square.side - height) / 2;
    for (int y = 0; y < height; ++y) {
        const auto row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        const auto at = (static_cast<std::size_t>(y + top) * static_cast<std::size_t>(square.side) +
                         static_cast<std::size_t>(left)) *
                        4;
        std::copy(rgba + row, rgba + row + static_cast<std::size_t>(width) * 4, square.rgba.data() + at);
    }
    return square;
}

// Returns `master` scaled to `side` pixels, filtered in linear light with the colours weighted by their alpha, so
// transparent pixels bleed no colour in.
std::vector<unsigned char> scaled(const Square& master, int side) {
    std::vector<unsigned char> out(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4);
    if (stbir_resize_uint8_srgb(master.rgba.data(), master.side, master.side, 0, out.data(), side, side, 0, 4, 3, 0) ==
        0) {
        out.clear();
    }
    return out;
}

// Returns the icon image of `rgba` (side × side) as a 32-bit bottom-up bitmap with its AND mask, the form an icon
// directory holds.
std::vector<unsigned char> bitmap_entry(const std::vector<unsigned char>& rgba, int side) {
    const auto mask_stride = static_cast<std::uint32_t>((side + 31) / 32 * 4);
    const auto pixels = static_cast<std::uint32_t>(side * side) * 4;
    std::vector<unsigned char> out;
    put(out, 40, 4);                                    // the header's size
    put(out, static_cast<std::uint32_t>(side), 4);      // width
    put(out, static_cast<std::uint32_t>(side) * 2, 4);  // height: the colours and the mask
    put(out, 1, 2);                                     // planes
    put(out, 32, 2);                                    // bits per pixel
    put(out, 0, 4);                                     // uncompressed
    put(out, pixels + mask_stride * static_cast<std::uint32_t>(side), 4);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, 0, 4);
    for (int y = side - 1; y >= 0; --y) {
        for (int x = 0; x < side; ++x) {
            const unsigned char* p =
                &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)) * 4];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    // The mask marks fully transparent pixels, for programs that ignore alpha.
    for (int y = side - 1; y >= 0; --y) {
        std::vector<unsigned char> row(mask_stride, 0);
        for (int x = 0; x < side; ++x) {
            if (rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)) * 4 +
                     3] == 0) {
                row[static_cast<std::size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Appends the bytes stb_image_write hands over to the vector behind `context`.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Returns the icon image of `rgba` (side × side) as a PNG file's bytes; empty when encoding failed.
std::vector<unsigned char> png_entry(const std::vector<unsigned char>& rgba, int side) {
    std::vector<unsigned char> out;
    if (stbi_write_png_to_func(append, &out, side, side, 4, rgba.data(), side * 4) == 0) {
        out.clear();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_ico INPUT.png OUTPUT.ico\n", stderr);
        return 2;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> artwork(
        stbi_load(argv[1], &width, &height, &channels, 4), &stbi_image_free);
    if (!artwork) {
        std::fprintf(stderr, "make_ico: cannot read %s: %s\n", argv[1], stbi_failure_reason());
        return 1;
    }
    const Square master = padded(artwork.get(), width, height);
    std::vector<std::vector<unsigned char>> images;
    for (const int side : icon_sizes) {
        const std::vector<unsigned char> rgba = scaled(master, side);
        images.push_back(rgba.empty() ? rgba : side >= 256 ? png_entry(rgba, side) : bitmap_entry(rgba, side));
        if (images.back().empty()) {
            std::fprintf(stderr, "make_ico: cannot make the %d-pixel image\n", side);
            return 1;
        }
    }
    // The directory: a 6-byte header, a 16-byte entry per image, then the images.
    std::vector<unsigned char> ico;
    put(ico, 0, 2);
    put(ico, 1, 2);  // an icon, not a cursor
    put(ico, static_cast<std::uint32_t>(images.size()), 2);
    auto offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int side = icon_sizes[i];
        put(ico, static_cast<std::uint32_t>(side % 256), 1);  // 0 stands for 256
        put(ico, static_cast<std::uint32_t>(side % 256), 1);
        put(ico, 0, 1);  // no palette
        put(ico, 0, 1);
        put(ico, 1, 2);   // planes
        put(ico, 32, 2);  // bits per pixel
        put(ico, static_cast<std::uint32_t>(images[i].size()), 4);
        put(ico, offset, 4);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) {
        ico.insert(ico.end(), image.begin(), image.end());
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_ico: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
