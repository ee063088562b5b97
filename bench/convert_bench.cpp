// Benchmarks of the whole file conversion and of the cell grammar it spends most of its time in. The input is a
// 72,000-row file (ten minutes at 120 Hz, all columns, one run) made by gen_telemetry in a temporary folder.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "motec/catalogue.hpp"
#include "motec/channels.hpp"
#include "motec/samples.hpp"
#include "support/files.hpp"
#include "telemetry/cells.hpp"
#include "telemetry/convert.hpp"
#include "telemetry/table.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int BENCH_ROWS = 72'000;
// Rows read from the generated file to feed the parser benchmarks.
constexpr int PARSER_ROWS = 2'000;

// Returns true when gen_telemetry wrote `rows` rows to `output`.
bool generate(const fs::path& output, int rows) {
    const std::string command = std::string("\"") + GEN_TELEMETRY_EXE + "\" --rows " + std::to_string(rows) +
                                " --seed 42 --output \"" + output.string() + "\"";
    return std::system(command.c_str()) == 0 && fs::exists(output);
}

// Cells of the generated file, sorted by how the converter reads them.
struct Cells {
    std::vector<std::string> floats;
    std::vector<std::string> ints;
};

// Returns the catalogue cells of the first `rows` data rows of `path`; empty on a read failure.
Cells read_cells(const fs::path& path, int rows) {
    Cells cells;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line))
        return cells;
    const auto split = [](std::string_view text) {
        std::vector<std::string_view> pieces;
        for (std::size_t start = 0;;) {
            const std::size_t tab = text.find('\t', start);
            pieces.push_back(text.substr(start, tab - start));
            if (tab == std::string_view::npos)
                return pieces;
            start = tab + 1;
        }
    };
    std::vector<const kestravel::ChannelSpec*> channel_of;
    for (const std::string_view name : split(line)) {
        const kestravel::ChannelSpec* found = nullptr;
        for (const auto& channel : kestravel::CHANNEL_CATALOGUE) {
            if (channel.column == name)
                found = &channel;
        }
        channel_of.push_back(found);
    }
    for (int row = 0; row < rows && std::getline(in, line); ++row) {
        const auto pieces = split(line);
        for (std::size_t i = 0; i < pieces.size() && i < channel_of.size(); ++i) {
            if (channel_of[i] == nullptr)
                continue;
            (channel_of[i]->kind == kestravel::SampleKind::Float32 ? cells.floats : cells.ints).emplace_back(pieces[i]);
        }
    }
    return cells;
}

// Returns the total length of `cells` in bytes.
std::int64_t byte_count(const std::vector<std::string>& cells) {
    std::int64_t bytes = 0;
    for (const auto& cell : cells)
        bytes += static_cast<std::int64_t>(cell.size());
    return bytes;
}

// Times convert_file on `input`, the .ld files replaced each time; skips on a failed conversion.
void convert_file_bench(benchmark::State& state, const fs::path& input) {
    const auto size = static_cast<std::int64_t>(fs::file_size(input));
    for (auto _ : state) {
        const auto result = kestravel::convert_file(input);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["input_MB"] = static_cast<double>(size) / 1e6;
}

// Times read_table_from_text with the conversion's plan on the whole file held in memory: the parse alone, without
// reading or writing a file; skips when the file cannot be read or does not parse.
void read_table_bench(benchmark::State& state, const fs::path& input) {
    std::ifstream in(input, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const kestravel::TablePlan plan = kestravel::conversion_plan();
    for (auto _ : state) {
        const auto table = kestravel::read_table_from_text(text, plan);
        if (!table) {
            state.SkipWithError(table.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(table->kept.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Where each cell of `cells` lies once they are laid out in one tab-separated line, as the table reader finds them.
struct Line {
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> cells;  // start and end offsets

    explicit Line(const std::vector<std::string>& texts) {
        for (const auto& text : texts) {
            cells.emplace_back(bytes.size(), bytes.size() + text.size());
            bytes += text;
            bytes += '\t';
        }
    }
};

// Times read_cell as `Value` over real cells read in place within a line, as the table reader reads them; never fails.
template <typename Value>
void read_cell_bench(benchmark::State& state, const std::vector<std::string>& texts) {
    const Line line(texts);
    const char* const base = line.bytes.data();
    for (auto _ : state) {
        for (const auto& [first, last] : line.cells) {
            Value value{};
            const bool read =
                kestravel::read_cell(kestravel::CellText{base + first, base + last, base + line.bytes.size()}, value);
            benchmark::DoNotOptimize(read);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * byte_count(texts));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    std::optional<kestravel::test::TempDir> dir;
    try {
        dir.emplace();
    } catch (const fs::filesystem_error& error) {
        std::fprintf(stderr, "convert_bench: cannot create a temporary folder: %s\n", error.what());
        return 1;
    }
    const fs::path input = *dir / "stage.tsv";
    if (!generate(input, BENCH_ROWS)) {
        std::fprintf(stderr, "convert_bench: %s failed\n", GEN_TELEMETRY_EXE);
        return 1;
    }
    const Cells cells = read_cells(input, PARSER_ROWS);
    if (cells.floats.empty() || cells.ints.empty()) {
        std::fprintf(stderr, "convert_bench: no catalogue cells in %s\n", input.string().c_str());
        return 1;
    }

    benchmark::RegisterBenchmark("convert_file/72000_rows", convert_file_bench, input)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("read_table_from_text/72000_rows", read_table_bench, input)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
    benchmark::RegisterBenchmark("read_cell<float>/generated_cells", read_cell_bench<float>, cells.floats)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("read_cell<int32_t>/generated_cells", read_cell_bench<std::int32_t>, cells.ints)
        ->Unit(benchmark::kMicrosecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
