# Kestravel's version for shell scripts, read from the one place it is written:
# project(kestravel VERSION x.y ...) in the top CMakeLists.txt. Source this file.

# kestravel_version: prints the version; stops the script with a message when it cannot be found.
kestravel_version() {
  local cmakelists version
  cmakelists="$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt"
  version=$(sed -n 's/^project(kestravel VERSION \([0-9][0-9.]*\).*/\1/p' "$cmakelists")
  if [ -z "$version" ]; then
    echo "no 'project(kestravel VERSION x.y' line in $cmakelists" >&2
    exit 1
  fi
  echo "$version"
}
