# The Windows program's resources for Explorer: its icon group, version details
# and application manifest (src/main/windows/), compiled with windres into an
# object the .exe links. The icon group is made at build time from the window's
# artwork by tools/make_ico.cpp, built with the build machine's own compiler.

# kestravel_windows_resources(TARGET DESCRIPTION): links the resources into TARGET, whose version details name it
# TARGET.exe with the file description DESCRIPTION.
function(kestravel_windows_resources target description)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  set(make_ico ${dir}/make_ico)
  set(icon ${dir}/kestravel.ico)
  set(manifest ${PROJECT_SOURCE_DIR}/src/main/windows/kestravel.manifest)
  set(object ${dir}/kestravel-resources.o)

  # The cross toolchain never looks for programs among the target's, so this is the build machine's compiler.
  find_program(KESTRAVEL_HOST_CXX NAMES g++ c++ REQUIRED)
  find_path(KESTRAVEL_HOST_STB_DIR stb_image_resize.h PATHS /usr/include/stb NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_custom_command(
    OUTPUT ${make_ico}
    COMMAND ${KESTRAVEL_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
            -Wold-style-cast -Wcast-align -isystem ${KESTRAVEL_HOST_STB_DIR}
            ${PROJECT_SOURCE_DIR}/tools/make_ico.cpp -o ${make_ico} -lm
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_ico.cpp
    COMMENT "Building make_ico for the build machine"
    VERBATIM)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${make_ico} ${PROJECT_SOURCE_DIR}/assets/icon.png ${icon}
    DEPENDS ${make_ico} ${PROJECT_SOURCE_DIR}/assets/icon.png
    COMMENT "Making the icon group from assets/icon.png"
    VERBATIM)

  # VERSIONINFO's numeric versions have four parts; the ones the project leaves out are 0.
  set(parts)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND parts 0)
    else()
      list(APPEND parts ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN parts "," KESTRAVEL_VERSION_COMMAS)
  set(KESTRAVEL_RC_NAME ${target})
  set(KESTRAVEL_RC_DESCRIPTION ${description})
  set(KESTRAVEL_ICO ${icon})
  set(KESTRAVEL_MANIFEST ${manifest})
  configure_file(${PROJECT_SOURCE_DIR}/src/main/windows/kestravel.rc.in ${dir}/kestravel.rc @ONLY)

  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_RC_COMPILER} --input=${dir}/kestravel.rc --output=${object} --output-format=coff
    DEPENDS ${dir}/kestravel.rc ${icon} ${manifest}
    COMMENT "Compiling the Windows resources"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${object})
endfunction()
