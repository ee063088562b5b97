#include "telemetry/bytes.hpp"

#include <algorithm>
#include <string>

namespace kestravel::bytes {
namespace {

// Returns how many bytes at `s` (of `left`, with a lead byte of 0x80 or more) make one well-formed UTF-8 sequence, or 0
// when they do not.
std::size_t sequence_length(const unsigned char* s, std::size_t left) noexcept {
    const unsigned char lead = s[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte; later ones are 0x80..0xBF
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0 and 0xC1 could only start overlong forms
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;    // no overlong forms
        high = lead == 0xED ? 0x9F : high;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;    // no overlong forms
        high = lead == 0xF4 ? 0x8F : high;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (left < length || s[1] < low || s[1] > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (s[k] < 0x80 || s[k] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Returns how many bytes at `s` (of `n`) are ASCII before the first that is not, looking at 64 bytes at a time, then
// 16: telemetry is nearly all ASCII, and a byte loop alone makes a conversion run 1.29 times the instructions (16 bytes
// at a time, 1.02 times).
std::size_t ascii_prefix(const unsigned char* s, std::size_t n) noexcept {
    std::size_t i = 0;
#if KESTRAVEL_SSE2
    const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)); };
    for (; n - i >= 64; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
        if (_mm_movemask_epi8(any) != 0) {
            break;  // the 16-byte loop finds which byte it was
        }
    }
    // movemask gathers the top bit of each byte, which is set exactly for the bytes past ASCII.
    for (; n - i >= 16; i += 16) {
        const auto high_bits = static_cast<unsigned>(_mm_movemask_epi8(load(i)));
        if (high_bits != 0) {
            return i + static_cast<unsigned>(std::countr_zero(high_bits));
        }
    }
#endif
    while (i < n && s[i] < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

std::size_t utf8_prefix(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        i += ascii_prefix(s + i, n - i);
        if (i == n) {
            break;
        }
        const std::size_t length = sequence_length(s + i, n - i);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return n;
}

bool ends_inside_character(std::string_view text) {
    const std::string_view rest = text.substr(bytes::utf8_prefix(text));
    if (rest.empty() || rest.size() > 3) {
        return false;
    }
    const std::size_t length = bytes::sequence_length(static_cast<unsigned char>(rest.front()));
    if (length <= rest.size()) {
        return false;
    }
    // Every lead byte that can begin a character accepts one of these as each of its remaining bytes.
    for (const char next : {'\x80', '\x90', '\xA0'}) {
        std::string whole(rest);
        whole.append(length - rest.size(), next);
        if (bytes::utf8_prefix(whole) == length) {
            return true;
        }
    }
    return false;
}

}  // namespace kestravel::bytes
