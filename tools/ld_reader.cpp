#include "ld_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestravel::ldread {
namespace {

// Offsets are written out as literals on purpose: this reader must not inherit the writer's constants.
constexpr std::uint64_t header_size = 1762;
constexpr std::uint64_t details_size = 1154;
constexpr std::uint64_t fixed_records_size = 2916;
constexpr std::uint64_t channel_header_size = 124;

// Returns its arguments streamed into one string.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4U];
            out += digits[u & 0xfU];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

namespace {

class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    // Returns the parsed image and its problems; stops early only where reading further would leave the image.
    LdRead run() {
        result_.file.file_size = bytes_.size();
        if (bytes_.size() < fixed_records_size) {
            problem(cat("file is ", bytes_.size(), " bytes, shorter than the ", fixed_records_size,
                        " bytes of the fixed records"));
            return std::move(result_);
        }
        read_header();
        read_details();
        read_chain();
        read_data();
        return std::move(result_);
    }

private:
    std::span<const std::byte> bytes_;
    LdRead result_;

    // Records one problem; reading goes on so that every fault of an image is listed at once.
    void problem(std::string text) { result_.problems.push_back(std::move(text)); }

    // Returns one byte; every caller has checked the bounds first.
    [[nodiscard]] unsigned byte(std::uint64_t at) const {
        return std::to_integer<unsigned>(bytes_[static_cast<std::size_t>(at)]);
    }

    // Returns one byte at a checked offset as 0xNN.
    [[nodiscard]] std::string hex_byte(std::uint64_t at) const {
        constexpr char digits[] = "0123456789ABCDEF";
        const unsigned b = byte(at);
        return {'0', 'x', digits[b >> 4U], digits[b & 0xfU]};
    }

    // Returns the little-endian word at an offset the caller has bounds-checked.
    [[nodiscard]] std::uint16_t u16(std::uint64_t at) const {
        return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8U);
    }

    // Returns the little-endian double word at an offset the caller has bounds-checked.
    [[nodiscard]] std::uint32_t u32(std::uint64_t at) const {
        return static_cast<std::uint32_t>(byte(at)) | static_cast<std::uint32_t>(byte(at + 1)) << 8U |
               static_cast<std::uint32_t>(byte(at + 2)) << 16U | static_cast<std::uint32_t>(byte(at + 3)) << 24U;
    }

    // Reads a text field that carries telemetry text as it was written: up to its
    // trailing zero padding. Telemetry text may hold zero bytes of its own, so
    // nothing after a first zero byte can be called wrong here.
    std::string input_text(std::uint64_t at, std::uint64_t width) {
        std::uint64_t length = width;
        while (length > 0 && byte(at + length - 1) == 0) {
            --length;
        }
        std::string out;
        for (std::uint64_t i = 0; i < length; ++i) {
            out += static_cast<char>(byte(at + i));
        }
        return out;
    }

    // Reads a fixed-width text up to its first zero byte and insists that the padding after it is zero.
    std::string text(std::uint64_t at, std::uint64_t width, const char* what) {
        std::string out;
        std::uint64_t i = 0;
        for (; i < width && byte(at + i) != 0; ++i) {
            out += static_cast<char>(byte(at + i));
        }
        for (; i < width; ++i) {
            if (byte(at + i) != 0) {
                problem(cat(what, " text field at ", at, " has non-zero byte ", hex_byte(at + i), " at offset ", at + i,
                            " after its terminating zero"));
                break;
            }
        }
        return out;
    }

    // Reports the first non-zero byte of a range the layout leaves empty.
    void zero(std::uint64_t from, std::uint64_t to, const char* what) {
        for (std::uint64_t at = from; at < to; ++at) {
            if (byte(at) != 0) {
                problem(cat("non-zero byte ", hex_byte(at), " at offset ", at, " in ", what, " bytes ", from, " to ",
                            to - 1, ", which must be zero"));
                return;
            }
        }
    }

    // Reports a fixed value that differs from the one the layout demands.
    template <typename T>
    void expect(std::uint64_t at, T value, T wanted, const char* what) {
        if (value != wanted) {
            problem(cat(what, " at offset ", at, " is ", +value, ", expected ", +wanted));
        }
    }

    // Reads the header, whose whole extent the caller has checked to be inside the image.
    void read_header() {
        LdHeader& h = result_.file.header;
        h.fixed_0 = u32(0);
        h.fixed_4 = u32(4);
        h.first_channel_offset = u32(8);
        h.first_data_offset = u32(12);
        h.details_offset = u32(36);
        h.fixed_66 = u32(66);
        h.fixed_70 = u32(70);
        h.fixed_82 = u16(82);
        h.fixed_84 = u16(84);
        h.channel_count = u32(86);
        h.fixed_90 = u32(90);
        h.fixed_1502 = u32(1502);

        // The tag field is compared whole, so its five padding bytes are checked as well.
        for (std::uint64_t i = 0; i < 8; ++i) {
            h.fixed_74 += static_cast<char>(byte(74 + i));
        }
        const std::string tag_text = h.fixed_74.substr(0, h.fixed_74.find('\0'));
        if (h.fixed_74 != std::string("ADL\0\0\0\0\0", 8)) {
            problem(cat("format tag at offset 74 is ", quoted(h.fixed_74), ", expected \"ADL\" and five zero bytes"));
        }
        h.fixed_74 = tag_text;

        expect<std::uint32_t>(0, h.fixed_0, 64, "header word");
        expect<std::uint32_t>(4, h.fixed_4, 0, "header word");
        expect<std::uint32_t>(8, h.first_channel_offset, 2916, "first_channel_offset");
        expect<std::uint32_t>(36, h.details_offset, 1762, "details_offset");
        expect<std::uint32_t>(66, h.fixed_66, 1000000, "header word");
        expect<std::uint32_t>(70, h.fixed_70, 12007, "header word");
        expect<std::uint16_t>(82, h.fixed_82, 420, "header word");
        expect<std::uint16_t>(84, h.fixed_84, 128, "header word");
        expect<std::uint32_t>(90, h.fixed_90, 0, "header word");
        expect<std::uint32_t>(1502, h.fixed_1502, 0x00D20822, "header word");

        h.date = input_text(94, 16);
        h.time = input_text(126, 16);
        h.driver = text(158, 64, "driver");
        h.car = input_text(222, 64);
        h.stage = input_text(350, 64);

        zero(16, 36, "header");
        zero(40, 66, "header");
        zero(110, 126, "header");
        zero(142, 158, "header");
        zero(286, 350, "header");
        zero(414, 1502, "header");
        // Bytes 1572 to 1635 are a text field that is always left empty, so they join the zero range.
        zero(1506, header_size, "header");
    }

    // Reads the details record where details_offset says, or reports that it lies outside the image.
    void read_details() {
        const std::uint64_t at = result_.file.header.details_offset;
        if (at + details_size > bytes_.size()) {
            problem(cat("details record at ", at, " does not fit in the file (", bytes_.size(), " bytes)"));
            return;
        }
        LdDetails& d = result_.file.details;
        d.label = text(at, 64, "label");
        d.timestamp = input_text(at + 64, 64);
        // The notes field is always empty, and the final word is zero, so both are one zero range.
        zero(at + 128, at + details_size, "details");
    }

    // Follows the next links; the visited set and the channel_count cap end the walk on any image.
    void read_chain() {
        const LdHeader& h = result_.file.header;
        std::vector<LdChannel>& channels = result_.file.channels;
        std::set<std::uint64_t> visited;
        std::uint64_t at = h.first_channel_offset;
        std::uint64_t previous = 0;
        bool stopped = false;
        while (at != 0) {
            const std::size_t k = channels.size();
            if (at < fixed_records_size || at + channel_header_size > bytes_.size()) {
                problem(cat("channel ", k, " header offset ", at, " is out of bounds (channel headers lie between ",
                            fixed_records_size, " and the end of the file at ", bytes_.size(), ")"));
                stopped = true;
                break;
            }
            if (visited.contains(at)) {
                problem(cat("channel chain loops: channel ", k - 1, " links back to the header at ", at));
                stopped = true;
                break;
            }
            if (k == h.channel_count) {
                problem(cat("channel chain is longer than channel_count ", h.channel_count, ": header at ", at,
                            " follows the last counted channel"));
                stopped = true;
                break;
            }
            visited.insert(at);
            channels.push_back(read_channel(k, at, previous));
            previous = at;
            at = channels.back().next_offset;
        }
        if (!stopped && channels.size() != h.channel_count) {
            problem(cat("channel_count is ", h.channel_count, " but the chain holds ", channels.size(),
                        " channel headers"));
        }
        if (h.channel_count == 0 && channels.empty()) {
            problem("the file holds no channels");
        }
    }

    // Returns the channel header at an in-bounds offset, reporting links and fixed words that are wrong.
    LdChannel read_channel(std::size_t k, std::uint64_t at, std::uint64_t previous) {
        LdChannel c;
        c.header_offset = static_cast<std::uint32_t>(at);
        c.prev_offset = u32(at);
        c.next_offset = u32(at + 4);
        c.data_offset = u32(at + 8);
        c.sample_count = u32(at + 12);
        c.fixed_16 = u16(at + 16);
        c.type_code = u16(at + 18);
        c.sample_size = u16(at + 20);
        c.sample_rate = u16(at + 22);
        for (std::uint64_t i = 0; i < 4; ++i) {
            c.fixed_24[i] = u16(at + 24 + 2 * i);
        }
        c.name = text(at + 32, 32, "channel name");
        c.short_name = text(at + 64, 8, "channel short name");
        c.unit = text(at + 72, 12, "channel unit");
        zero(at + 84, at + channel_header_size, "channel header");

        if (c.prev_offset != previous) {
            problem(cat("channel ", k, " prev_offset ", c.prev_offset, " does not point at the previous header ",
                        previous));
        }
        if (c.next_offset != 0 && c.next_offset != at + channel_header_size) {
            problem(cat("channel ", k, " next_offset ", c.next_offset, " does not point at the following header ",
                        at + channel_header_size));
        }
        expect<std::uint16_t>(at + 16, c.fixed_16, 1, "channel header word");
        constexpr std::array<std::uint16_t, 4> fixed_words{0, 1, 1, 0};
        for (std::uint64_t i = 0; i < 4; ++i) {
            expect<std::uint16_t>(at + 24 + 2 * i, c.fixed_24[i], fixed_words[i], "channel header word");
        }
        const std::uint16_t wanted_size = c.type_code == 3 ? 2 : c.type_code == 5 || c.type_code == 7 ? 4 : 0;
        if (wanted_size == 0) {
            problem(cat("channel ", k, " type code ", c.type_code, " is not 3, 5 or 7"));
        } else if (c.sample_size != wanted_size) {
            problem(cat("channel ", k, " sample size ", c.sample_size, " does not match type code ", c.type_code,
                        " (expected ", wanted_size, ")"));
        }
        return c;
    }

    // Returns the samples of a block the caller has checked to lie inside the image.
    template <typename T>
    std::vector<T> decode(std::uint64_t at, std::uint32_t count) const {
        std::vector<T> out;
        out.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            if constexpr (sizeof(T) == 2) {
                out.push_back(static_cast<T>(u16(at + 2 * i)));
            } else {
                out.push_back(std::bit_cast<T>(u32(at + 4 * i)));
            }
        }
        return out;
    }

    // Decodes the blocks in chain order, which must follow the headers back to back and end the file.
    void read_data() {
        LdHeader& h = result_.file.header;
        std::vector<LdChannel>& channels = result_.file.channels;
        if (channels.empty()) {
            return;
        }
        std::uint64_t headers_end = 0;
        for (const LdChannel& c : channels) {
            headers_end = std::max<std::uint64_t>(headers_end, c.header_offset + channel_header_size);
        }
        if (h.first_data_offset != headers_end) {
            problem(cat("first_data_offset is ", h.first_data_offset, ", expected ", headers_end,
                        " where the last channel header ends"));
        }
        std::uint64_t expected = headers_end;
        bool in_bounds = true;
        for (std::size_t k = 0; k < channels.size(); ++k) {
            LdChannel& c = channels[k];
            if (c.data_offset != expected) {
                problem(cat("channel ", k, " data_offset ", c.data_offset, " is not where the ",
                            k == 0 ? "channel headers end (" : "previous data block ends (", expected, ")"));
            }
            const std::uint64_t block = std::uint64_t{c.sample_count} * c.sample_size;
            const std::uint64_t end = c.data_offset + block;
            if (end > bytes_.size()) {
                problem(cat("channel ", k, " data block of ", block, " bytes at ", c.data_offset,
                            " runs past the end of the file (", bytes_.size(), " bytes)"));
                in_bounds = false;
            } else if (c.type_code == 3 && c.sample_size == 2) {
                c.samples = decode<std::int16_t>(c.data_offset, c.sample_count);
            } else if (c.type_code == 5 && c.sample_size == 4) {
                c.samples = decode<std::int32_t>(c.data_offset, c.sample_count);
            } else if (c.type_code == 7 && c.sample_size == 4) {
                c.samples = decode<float>(c.data_offset, c.sample_count);
            }
            expected = end;
        }
        if (in_bounds && expected < bytes_.size()) {
            problem(cat("found ", bytes_.size() - expected, " byte(s) after the last data block, which ends at ",
                        expected));
        }
    }
};

}  // namespace

LdRead read_ld(std::span<const std::byte> bytes) {
    return Reader(bytes).run();
}

std::expected<LdRead, std::string> read_ld_file(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected(cat("cannot read ", path.string(), ": it is a directory"));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(cat("cannot open ", path.string()));
    }
    std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::unexpected(cat("cannot read ", path.string()));
    }
    return read_ld(std::as_bytes(std::span(chars)));
}

std::string format_float(float value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), result.ptr};
}

}  // namespace kestravel::ldread
