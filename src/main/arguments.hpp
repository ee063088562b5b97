#pragma once

#include <filesystem>
#include <vector>

// What the operating system hands the program at start: its arguments.
namespace kestravel {

// Returns the command-line arguments after the program's own name, in order, as paths holding exactly the text the user
// gave; never fails. On Windows they are read from the UTF-16 command line, so any file name survives.
std::vector<std::filesystem::path> program_arguments(int argc, char** argv);

}  // namespace kestravel
