#pragma once

// The address space behind the table's column block: reserved whole for the most rows the text could hold, and made
// usable as the rows come, so that the columns never move and take memory only for the rows they hold.

#include <cstddef>
#include <utility>

namespace kestravel::pages {

// The granularity of make_usable: the page size of x86-64 and of every system the program is built for.
inline constexpr std::size_t PAGE = 4096;

// A range of address space reserved for the column block, released when destroyed. Reserving takes no memory and, in
// every overcommit mode, no commit charge; only the usable part counts as committed, and only its touched pages as
// resident.
class Reservation {
public:
    Reservation() noexcept = default;
    // Reserves `bytes` of address space, none of it usable yet; throws std::bad_alloc when the system refuses.
    explicit Reservation(std::size_t bytes);
    Reservation(Reservation&& other) noexcept
        : first_(std::exchange(other.first_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
        if (this != &other) {
            release(first_, bytes_);
            first_ = std::exchange(other.first_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(first_, bytes_); }

    std::byte* data() const noexcept { return first_; }

    // Makes [data() + offset, data() + offset + bytes) usable, zero-filled at first touch; both must be multiples of
    // PAGE. Throws std::bad_alloc when the system refuses (memory or commit charge exhausted).
    void make_usable(std::size_t offset, std::size_t bytes);

private:
    // Gives back the range [first, first + bytes) that a constructor reserved, if any; never fails.
    static void release(std::byte* first, std::size_t bytes) noexcept;

    std::byte* first_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace kestravel::pages
