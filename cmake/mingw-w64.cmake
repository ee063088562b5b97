# Cross-building for 64-bit Windows with Debian's MinGW-w64 (GCC 12):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# scripts/build-windows does this, with GoogleTest, GLFW and Dear ImGui built for
# Windows into KESTRAVEL_MINGW_PREFIX first.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix flavour: the win32 one has no std::thread or std::mutex in GCC 12.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries built for Windows, and a folder of links to the header-only ones.
if(NOT DEFINED KESTRAVEL_MINGW_PREFIX)
  set(KESTRAVEL_MINGW_PREFIX "${CMAKE_BINARY_DIR}/mingw-prefix")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRAVEL_MINGW_PREFIX)

# /usr/include holds glibc's headers, so it must never be searched; the
# header-only libraries are reached through links of their own instead, made
# once for each that is installed (the window's stb may be missing).
foreach(header asio asio.hpp fast_float stb)
  if(EXISTS "/usr/include/${header}" AND NOT EXISTS "${KESTRAVEL_MINGW_PREFIX}/include/${header}")
    file(MAKE_DIRECTORY "${KESTRAVEL_MINGW_PREFIX}/include")
    file(CREATE_LINK "/usr/include/${header}" "${KESTRAVEL_MINGW_PREFIX}/include/${header}" SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KESTRAVEL_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, too, must see only the Windows libraries' .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTRAVEL_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 is the oldest target (Asio needs a version; UTF-8 consoles need 10).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# One self-contained .exe: a dynamic build needs the compiler's DLLs beside it
# and, without them, silently exits with status 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The static runtime's debugging sections are 40 % of a release .exe; a user has no use for them.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Tests, test discovery and other built programs run under Wine. The caller may
# set its own runner (with its WINEPREFIX, say) or none.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESTRAVEL_WINE NAMES wine)
  if(KESTRAVEL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTRAVEL_WINE}")
  endif()
endif()
