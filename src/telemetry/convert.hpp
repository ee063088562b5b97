#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "telemetry/error.hpp"

namespace kestravel {

// Converts the telemetry file at `input` into one `.ld` file per run beside it.
// Returns nothing on success, or the first failure, passed up unchanged; it
// never throws and never leaves a damaged, partial or temporary file behind.
Result<void> convert_file(const std::filesystem::path& input) noexcept;

// Returns the path of run `number` (from 1) of `run_count` runs of `input`: the
// input's folder with the stem plus ".ld", or plus ".run<number>.ld" when the
// file has several runs; fails when the input has no file name.
Result<std::filesystem::path> output_path(const std::filesystem::path& input, std::uint64_t number,
                                          std::uint64_t run_count);

}  // namespace kestravel
