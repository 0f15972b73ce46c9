set(VEXO_WARNINGS -Wall -Wextra -Wformat=2 -Wno-format-nonliteral)
# Warnings stop the build in the presets and in CI only: a packager's or a
# newer compiler's flags may bring warnings this code was never built with.
option(VEXO_WERROR "Treat compiler warnings as errors" OFF)
if(VEXO_WERROR)
  list(APPEND VEXO_WARNINGS -Werror)
endif()
# GCC 12 reports impossible overlaps inside std::string at -O3 (its bug
# 105329); the warning stays on for every other compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VEXO_WARNINGS -Wno-restrict)
endif()
