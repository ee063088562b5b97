#pragma once

// How the POSIX writer cuts a log's pieces into gathered write calls: apart from the system, so that tests hold every
// call to its limits.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace kestravel::write_calls {

// Where a write stands in its pieces: the piece it has reached, and how many bytes of that piece are written.
struct Position {
    std::size_t piece = 0;
    std::size_t offset = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

// Fills `call` with the spans of the next call from `at`: the bytes that follow, across pieces, at most `step` bytes
// and `most_spans` spans (both above 0), a piece cut where the step ends, no empty span; returns its bytes, 0 once
// every byte is written. Never fails.
inline std::size_t next(std::span<const std::span<const std::byte>> pieces, Position at, std::size_t step,
                        std::size_t most_spans, std::vector<std::span<const std::byte>>& call) {
    call.clear();
    std::size_t bytes = 0;
    for (std::size_t piece = at.piece, offset = at.offset;
         piece < pieces.size() && bytes < step && call.size() < most_spans; ++piece, offset = 0) {
        const std::span<const std::byte> rest = pieces[piece].subspan(std::min(offset, pieces[piece].size()));
        if (!rest.empty()) {
            call.push_back(rest.first(std::min(rest.size(), step - bytes)));
            bytes += call.back().size();
        }
    }
    return bytes;
}

// Returns `at` moved on by `written` bytes, which the system took of a call that `next` made from `at`. Never fails.
inline Position advanced(std::span<const std::span<const std::byte>> pieces, Position at, std::size_t written) {
    while (at.piece < pieces.size()) {
        const std::size_t left = pieces[at.piece].size() - std::min(at.offset, pieces[at.piece].size());
        if (written < left) {
            at.offset += written;
            return at;
        }
        written -= left;
        ++at.piece;
        at.offset = 0;
    }
    return at;
}

}  // namespace kestravel::write_calls
