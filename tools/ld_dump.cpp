// ld_dump FILE.ld [--samples N]: prints what a MoTeC .ld file holds and every problem in it.
// Exit status: 0 when the file is sound, 1 when problems were found, 2 when it cannot be read.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ld_reader.hpp"

namespace {

namespace ld = kestravel::ldread;

constexpr int exit_sound = 0;
constexpr int exit_problems = 1;
constexpr int exit_unreadable = 2;

// Returns one sample as text; floats in their shortest form so that the printed value reads back exactly.
template <typename T>
std::string sample_text(T value) {
    if constexpr (std::is_same_v<T, float>) {
        return ld::format_float(value);
    } else {
        return std::to_string(value);
    }
}

// Prints the first `limit` samples of a channel on one line, or nothing when there are none to show.
void print_samples(const ld::Samples& samples, std::uint64_t limit) {
    std::visit(
        [limit](const auto& values) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
                if (limit == 0 || values.empty()) {
                    return;
                }
                std::cout << "  samples:";
                for (std::size_t i = 0; i < values.size() && i < limit; ++i) {
                    std::cout << ' ' << sample_text(values[i]);
                }
                std::cout << '\n';
            }
        },
        samples);
}

// Prints the whole report in a stable plain-text form that tests and diffs can compare line by line.
void print(const ld::LdRead& read, std::uint64_t limit) {
    const ld::LdFile& f = read.file;
    const ld::LdHeader& h = f.header;
    std::cout << "size: " << f.file_size << '\n'
              << "header: first_channel_offset=" << h.first_channel_offset
              << " first_data_offset=" << h.first_data_offset << " details_offset=" << h.details_offset
              << " channel_count=" << h.channel_count << '\n'
              << "date: " << ld::quoted(h.date) << '\n'
              << "time: " << ld::quoted(h.time) << '\n'
              << "driver: " << ld::quoted(h.driver) << '\n'
              << "car: " << ld::quoted(h.car) << '\n'
              << "stage: " << ld::quoted(h.stage) << '\n'
              << "label: " << ld::quoted(f.details.label) << '\n'
              << "timestamp: " << ld::quoted(f.details.timestamp) << '\n'
              << "channels: " << f.channels.size() << '\n';
    for (std::size_t k = 0; k < f.channels.size(); ++k) {
        const ld::LdChannel& c = f.channels[k];
        std::cout << "channel " << k << ": name=" << ld::quoted(c.name) << " short=" << ld::quoted(c.short_name)
                  << " unit=" << ld::quoted(c.unit) << " type=" << c.type_code << " size=" << c.sample_size
                  << " rate=" << c.sample_rate << " count=" << c.sample_count << " header=" << c.header_offset
                  << " data=" << c.data_offset << '\n';
        print_samples(c.samples, limit);
    }
    std::cout << "problems: " << read.problems.size() << '\n';
    for (const std::string& p : read.problems) {
        std::cout << "problem: " << p << '\n';
    }
}

// Returns the exit status for a usage error after saying how the tool is called.
int usage() {
    std::cerr << "usage: ld_dump FILE.ld [--samples N]\n";
    return exit_unreadable;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string_view path;
    std::uint64_t limit = 5;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--samples") {
            if (i + 1 == args.size()) {
                return usage();
            }
            const std::string_view n = args[++i];
            const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), limit);
            if (error != std::errc{} || end != n.data() + n.size()) {
                return usage();
            }
        } else if (path.empty()) {
            path = args[i];
        } else {
            return usage();
        }
    }
    if (path.empty()) {
        return usage();
    }
    const auto read = ld::read_ld_file(std::string(path));
    if (!read) {
        std::cerr << "ld_dump: " << read.error() << '\n';
        return exit_unreadable;
    }
    std::cout << "file: " << path << '\n';
    print(*read, limit);
    return read->sound() ? exit_sound : exit_problems;
}
