// Replays every input saved in fuzz/regressions: through the same checks the fuzz targets run, and the telemetry ones
// also through convert_file on disk, which must fail or succeed cleanly and write only sound logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ld_reader.hpp"
#include "reliability/checks.hpp"
#include "support/files.hpp"
#include "telemetry/convert.hpp"

namespace kestravel {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> saved_inputs() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(fs::path(KESTRAVEL_SOURCE_DIR) / "fuzz" / "regressions")) {
        paths.push_back(entry.path());
    }
    std::ranges::sort(paths);
    return paths;
}

TEST(FuzzRegressions, EverySavedInputPassesItsChecks) {
    const std::vector<fs::path> inputs = saved_inputs();
    ASSERT_FALSE(inputs.empty()) << "fuzz/regressions is empty or missing";
    for (const fs::path& path : inputs) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const std::string bytes = test::read_file(path);
        if (name.starts_with("cells-")) {
            EXPECT_EQ(fuzz::check_cell(bytes), "");
        } else if (name.starts_with("convert-")) {
            EXPECT_EQ(fuzz::check_conversion(bytes), "");
            test::TempDir dir;
            test::write_file(dir / "input.tsv", bytes);
            static_cast<void>(convert_file(dir / "input.tsv"));
            for (const std::string& entry : dir.entries()) {
                EXPECT_FALSE(entry.ends_with(".tmp")) << entry;
                if (entry.ends_with(".ld")) {
                    const auto read = ldread::read_ld_file(dir / entry);
                    ASSERT_TRUE(read.has_value()) << read.error();
                    EXPECT_EQ(read->problems, std::vector<std::string>{}) << entry;
                }
            }
        } else {
            ADD_FAILURE() << "a saved input must be named cells-* or convert-*";
        }
    }
}

}  // namespace
}  // namespace kestravel
