// libFuzzer target: the cell grammar of every kind on arbitrary bytes against the slow exact reference, the first cell
// of the input being read with the rest of it as the remainder of its line, then alone.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/reliability/checks.hpp"

// Returns 0 after every input; aborts, so that libFuzzer saves the input, when a reading differs from the reference.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const std::string problem = kestravel::fuzz::check_cell(line); !problem.empty()) {
        std::fprintf(stderr, "cell check failed: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
