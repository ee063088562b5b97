#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace kestravel::test {

// Returns the names of the entries in `folder`, sorted; throws std::filesystem::filesystem_error when it cannot list
// it.
inline std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The one temporary-folder helper of the tests: a fresh folder under the system's temporary folder, removed with
// everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("kestravel-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Returns the names of the entries in the folder, sorted.
    std::set<std::string> entries() const { return test::entries(path_); }

private:
    std::filesystem::path path_;
};

// Returns what the system's error for replacing a folder with a file compares equal to: Windows refuses access instead
// of naming the folder.
#ifdef _WIN32
inline std::error_code folder_as_file_error() {
    return {5, std::system_category()};
}  // ERROR_ACCESS_DENIED
#else
inline std::error_condition folder_as_file_error() {
    return std::errc::is_a_directory;
}
#endif

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kestravel::test
