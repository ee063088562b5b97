// The plain parse floor that bench/measure sets beside the converter: read a telemetry file in large pieces, find every
// cell with memchr and parse each with fast_float as a float, storing nothing. What the converter does beyond this
// (typing, storing and writing the samples) is what it costs above it.
//
// Usage: parse_floor FILE   prints the cells read and how many parsed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fast_float/fast_float.h>

namespace {

// What the parse saw; printed so that nothing can be optimised away.
struct Tally {
    unsigned long long cells = 0;
    unsigned long long numbers = 0;
    double sum = 0.0;
};

// Parses every cell of the whole lines in [p, end) but the header line's.
void parse_lines(const char* p, const char* end, bool& header_seen, Tally& tally) {
    while (p < end) {
        const char* const line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!header_seen) {
            header_seen = true;
            p = line_end + 1;
            continue;
        }
        while (p < line_end) {
            const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(line_end - p)));
            const char* const cell_end = tab != nullptr ? tab : line_end;
            float value = 0.0F;
            const auto parsed = fast_float::from_chars(p, cell_end, value);
            if (parsed.ec == std::errc()) {
                ++tally.numbers;
                tally.sum += static_cast<double>(value);
            }
            ++tally.cells;
            p = cell_end + 1;
        }
        p = line_end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: parse_floor FILE\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "parse_floor: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // One reused 4 MiB buffer: the pieces are read by large reads, as the converter reads them, and memory stays flat.
    std::vector<char> buffer(std::size_t{4} << 20);
    std::size_t held = 0;
    bool header_seen = false;
    Tally tally;
    for (;;) {
        if (held == buffer.size()) {
            buffer.resize(buffer.size() * 2);  // a line longer than the buffer
        }
        const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "parse_floor: %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        if (got == 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
        const char* const last = static_cast<const char*>(::memrchr(buffer.data(), '\n', held));
        if (last == nullptr) {
            continue;
        }
        const auto whole = static_cast<std::size_t>(last - buffer.data()) + 1;
        parse_lines(buffer.data(), buffer.data() + whole, header_seen, tally);
        std::memmove(buffer.data(), buffer.data() + whole, held - whole);
        held -= whole;
    }
    if (held != 0) {
        buffer.resize(held + 1);
        buffer[held] = '\n';
        parse_lines(buffer.data(), buffer.data() + held + 1, header_seen, tally);
    }
    ::close(fd);
    std::printf("%llu cells, %llu numbers, sum %g\n", tally.cells, tally.numbers, tally.sum);
    return 0;
}
