#include "main/arguments.hpp"

namespace kestravel {

std::vector<std::filesystem::path> program_arguments(int argc, char** argv) {
    // The bytes are the file names themselves: nothing to decode.
    return std::vector<std::filesystem::path>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kestravel
