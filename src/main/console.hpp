#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "worker/message_channel.hpp"
#include "worker/worker.hpp"

namespace kestravel {

// Exit statuses of console mode beyond 0 (every file converted and reported) and 101 (a fatal stop).
namespace exit_status {
// At least one file failed, or its result never arrived.
inline constexpr int file_failed = 1;
// Every file converted, but some result lines could not be written (the standard output was closed, say by
// `| head`).
inline constexpr int output_lost = 2;
}  // namespace exit_status

// Makes the standard output and error streams carry UTF-8 text with a bare line feed per line, shown as Unicode on a
// console whatever its code page; makes a closed standard output cost no conversion and a file size limit fail only
// the log that meets it; holds the place of a closed standard stream, and stops the program (fatal stop) when it
// cannot. Call it once, before anything is printed and before any other thread starts.
void prepare_standard_streams();

// Writes `text` to `out` at once, so that each result shows as soon as it is known, waiting for a slow reader even
// of a non-blocking stream; returns false when it could not all be written (the reader has gone). Not retried then:
// the conversions go on without the reader.
bool write_text(std::FILE* out, std::string_view text);

// Returns the path as UTF-8 text, exactly as it was given; never fails. A Windows name need not be valid UTF-16: such
// a name shows each unpaired surrogate as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Runs console mode: prints the banner to `out`, sends every file to the worker, prints one line per result in the
// order they arrive, and returns the exit status: 0 when every file converted, exit_status::file_failed when one did
// not, else exit_status::output_lost when a line could not be written. A file that cannot be sent is a fatal stop.
int run_console(const std::vector<std::filesystem::path>& files, MessageSender<std::filesystem::path>& requests,
                MessageReceiver<ConversionResult>& results, std::FILE* out);

}  // namespace kestravel
