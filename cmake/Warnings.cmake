set(VEXO_WARNINGS -Wall -Wextra -Werror -Wformat=2 -Wno-format-nonliteral)
# GCC 12 reports impossible overlaps inside std::string at -O3 (its bug
# 105329); the warning stays on for every other compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VEXO_WARNINGS -Wno-restrict)
endif()
