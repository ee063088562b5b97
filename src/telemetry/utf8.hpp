#pragma once

// The reader's UTF-8 check, apart from the byte scanning's SIMD so that what shows text (the checker) needs only this.

#include <cstddef>
#include <string_view>

namespace kestravel::bytes {

// Returns how many bytes at the start of `text` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF): its size when all are; never fails.
std::size_t utf8_prefix(std::string_view text) noexcept;

// Returns how many bytes a UTF-8 character that begins with `lead` takes, by its lead byte alone (1 for ASCII and for a
// byte that begins none); whether those bytes are well-formed is utf8_prefix's to say.
constexpr std::size_t sequence_length(unsigned char lead) noexcept {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Returns whether `text` ends inside a character that its end cut short: the bytes after its UTF-8 begin a character
// and hold fewer bytes than it takes. The reader's rule for a cut last line and the checker's advice both ask.
bool ends_inside_character(std::string_view text);

// Returns whether `text` is well-formed UTF-8 throughout; never fails.
inline bool is_utf8(std::string_view text) noexcept {
    return utf8_prefix(text) == text.size();
}

}  // namespace kestravel::bytes
