#pragma once

#include <filesystem>
#include <string>

namespace kestravel {

// Returns `path` as an absolute path in the `\\?\` form, which the system takes beyond 260 characters whatever its
// long-path setting: `\\?\C:\...` for a drive, `\\?\UNC\server\share\...` for a share. Relative and drive-relative
// paths are made absolute against the current folders, and `.`, `..` and forward slashes are resolved first, because
// the `\\?\` form passes names to the file system as they are. Paths already in the `\\?\` form, devices (`\\.\`, and
// names such as `NUL` that the system turns into one) and the empty path come back unchanged, as does a path the system
// cannot make absolute, so that opening it fails with the system's own error.
std::wstring extended_path(const std::filesystem::path& path);

}  // namespace kestravel
