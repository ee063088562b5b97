#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

// The names of the writer's temporary files, the same on every system. A temporary file of the final name NAME is
// STEM.<16 hex digits>.tmp, where STEM is NAME itself or, when that would pass the longest file name, the start of
// NAME, a dot, 16 hex digits of NAME's hash and NAME's extension. Either way it ends with NAME's extension followed by
// ".<16 hex digits>.tmp", which is what a sweep of the folder looks for. A folder whose names are too short for even
// the hashed stem and that tag (below 38 units plus the extension) gets names of random hex digits and ".tmp" alone.
// Char is char (bytes) or wchar_t (UTF-16).
namespace kestravel::temporary {

// The longest file name on NTFS (UTF-16 units) and on most Linux file systems (bytes); the POSIX writer asks the
// folder instead, since some file systems allow fewer (eCryptfs: 143).
inline constexpr std::size_t name_max = 255;

// How many new names a writer tries when each one it picks already exists: a clash of 64 random bits is so rare that
// this many in a row means something else answers "exists", and the write fails.
inline constexpr int name_attempts = 8;

// The length of ".<16 hex digits>.tmp".
inline constexpr std::size_t tag_size = 1 + 16 + 4;

// Returns ".tmp", the end of every temporary name.
template <class Char>
std::basic_string<Char> tmp_suffix() {
    return {Char('.'), Char('t'), Char('m'), Char('p')};
}

// Returns `value` as 16 lower-case hex digits.
template <class Char>
std::basic_string<Char> hex(std::uint64_t value) {
    std::basic_string<Char> digits(16, Char('0'));
    for (std::size_t i = 16; i-- > 0; value >>= 4) {
        digits[i] = static_cast<Char>("0123456789abcdef"[value & 0xF]);
    }
    return digits;
}

// Returns the extension of `name`: from its last dot, or nothing when it has none past its first character.
template <class Char>
std::basic_string_view<Char> extension(std::basic_string_view<Char> name) {
    const std::size_t dot = name.rfind(Char('.'));
    return dot == std::basic_string_view<Char>::npos || dot == 0 ? std::basic_string_view<Char>() : name.substr(dot);
}

// Returns the extension a hashed stem keeps: `name`'s, unless it passes 16 units.
template <class Char>
std::basic_string_view<Char> kept_extension(std::basic_string_view<Char> name) {
    const std::basic_string_view<Char> ext = extension(name);
    return ext.size() > 16 ? std::basic_string_view<Char>() : ext;
}

// Returns whether a folder whose names have at most `longest` units takes the temporary names of `name` with their
// whole tag: `name` itself or its hashed stem, a dot and 16 hex digits of the hash, and the extension, before the tag.
template <class Char>
bool takes_whole_tag(std::basic_string_view<Char> name, std::size_t longest) {
    return name.size() + tag_size <= longest || longest >= tag_size + 17 + kept_extension(name).size();
}

// Returns the stem of the temporary files of the final name `name` in a folder whose names have at most `longest`
// units, where takes_whole_tag says so; empty in a folder of shorter names.
template <class Char>
std::basic_string<Char> stem(std::basic_string_view<Char> name, std::size_t longest = name_max) {
    if (name.size() + tag_size <= longest) {
        return std::basic_string<Char>(name);
    }
    if (!takes_whole_tag(name, longest)) {
        return {};
    }
    const std::basic_string_view<Char> ext = kept_extension(name);
    std::uint64_t hash = 0xcbf29ce484222325U;  // FNV-1a, over the code units
    for (const Char unit : name) {
        hash = (hash ^ static_cast<std::uint64_t>(unit)) * 0x100000001b3U;
    }
    // The cut never splits a UTF-8 sequence or a UTF-16 surrogate pair, so the name stays as valid as the original.
    std::size_t keep = longest - tag_size - 17 - ext.size();
    const auto continues = [](Char unit) {
        const auto value = static_cast<std::uint32_t>(unit);
        return sizeof(Char) == 1 ? (value & 0xC0U) == 0x80U : value >= 0xDC00U && value <= 0xDFFFU;
    };
    while (keep > 0 && continues(name[keep])) {
        --keep;
    }
    return std::basic_string<Char>(name.substr(0, keep)) + Char('.') + hex<Char>(hash) + std::basic_string<Char>(ext);
}

// Returns a tag that no other writer, thread or process is likely to pick; creating the file exclusively settles the
// rare clash. The counter keeps two names of one process apart even if two threads' generators were seeded alike, and
// seeding once per thread saves a read of the system's entropy per name, for 2.5 KB of state per naming thread.
inline std::uint64_t random_tag() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    return random() ^ (counter.fetch_add(1, std::memory_order_relaxed) << 48);
}

// Returns a new temporary name for the final name `final_name`, never longer than `longest` when `final_name` is not
// and `longest` is at least 5.
template <class Char>
std::basic_string<Char> name(std::basic_string_view<Char> final_name, std::size_t longest = name_max) {
    if (takes_whole_tag(final_name, longest)) {
        return stem(final_name, longest) + Char('.') + hex<Char>(random_tag()) + tmp_suffix<Char>();
    }
    // A folder of very short names (an old file system's 14 bytes, say) takes no hash and no whole tag: as many random
    // digits as fit before ".tmp". A sweep does not know this form, so one that a kill leaves stays until removed by
    // hand; exclusive creation still settles a clash.
    const std::size_t digits = std::clamp<std::size_t>(longest, 5, 20) - 4;
    return hex<Char>(random_tag()).substr(0, digits) + tmp_suffix<Char>();
}

// Returns whether `entry` has the form of a temporary name of a final name with the extension `ext`.
template <class Char>
bool is_temporary(std::basic_string_view<Char> entry, std::basic_string_view<Char> ext) {
    if (entry.size() < ext.size() + tag_size + 1 || entry.size() > name_max) {
        return false;
    }
    const std::basic_string_view<Char> tag = entry.substr(entry.size() - tag_size);
    const std::basic_string_view<Char> digits = tag.substr(1, 16);
    const auto is_digit = [](Char c) {
        return (c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f'));
    };
    return tag[0] == Char('.') && tag.ends_with(tmp_suffix<Char>()) &&
           std::all_of(digits.begin(), digits.end(), is_digit) &&
           entry.substr(0, entry.size() - tag_size).ends_with(ext);
}

}  // namespace kestravel::temporary
