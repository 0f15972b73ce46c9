# The public header compiles on its own as strict C11 and as C++20 (checked
# once: the sanitized build would compile it the same way), and a C program
# uses it end to end.
if(NOT VEXO_SANITIZE)
  add_test(NAME header_compiles_as_c11
    COMMAND ${CMAKE_C_COMPILER} -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only
            -x c ${PROJECT_SOURCE_DIR}/include/vexoautoblock.h)
  add_test(NAME header_compiles_as_cxx20
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -pedantic -Wall -Wextra -Werror -fsyntax-only
            -x c++ ${PROJECT_SOURCE_DIR}/include/vexoautoblock.h)
  set_tests_properties(header_compiles_as_c11 header_compiles_as_cxx20 PROPERTIES LABELS api)
endif()
add_executable(c_api_test ${CMAKE_CURRENT_LIST_DIR}/c_api_test.c)
set_target_properties(c_api_test PROPERTIES LINKER_LANGUAGE C C_STANDARD 11 C_EXTENSIONS OFF)
target_compile_options(c_api_test PRIVATE -pedantic)
target_link_libraries(c_api_test PRIVATE vexo_options vexoautoblock)
