// libFuzzer target: the whole conversion of arbitrary bytes in memory (read,
// runs, channels, encode), with the properties of tests/reliability/checks.hpp on every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/reliability/checks.hpp"

// Returns 0 after every input; aborts, so that libFuzzer saves the input, when a property fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::string problem = kestravel::fuzz::check_conversion(text); !problem.empty()) {
        std::fprintf(stderr, "conversion check failed: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
