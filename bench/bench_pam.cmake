# The login driver of the PAM benchmark, run under pam_wrapper like the
# module tests' driver.
find_library(BENCH_PAM_WRAPPER pam_wrapper)
if(NOT TARGET pam_vexoautoblock)
  target_compile_definitions(bench_pam PRIVATE BENCH_PAM_SKIP="pam_vexoautoblock.so is not built")
elseif(NOT BENCH_PAM_WRAPPER)
  target_compile_definitions(bench_pam PRIVATE BENCH_PAM_SKIP="libpam_wrapper is not installed")
elseif(VEXO_SANITIZE OR VEXO_FUZZ)
  target_compile_definitions(bench_pam PRIVATE BENCH_PAM_SKIP="instrumented build")
else()
  add_executable(bench_pam_driver ${CMAKE_CURRENT_SOURCE_DIR}/pam_driver/driver.c)
  target_include_directories(bench_pam_driver PRIVATE ${PAM_INCLUDE_DIR})
  target_link_libraries(bench_pam_driver PRIVATE vexo_options ${PAM_LIBRARY})
  add_dependencies(bench_pam bench_pam_driver pam_vexoautoblock)
  target_compile_definitions(bench_pam PRIVATE
    BENCH_PAM_DRIVER="$<TARGET_FILE:bench_pam_driver>"
    BENCH_PAM_MODULE="$<TARGET_FILE:pam_vexoautoblock>"
    BENCH_PAM_WRAPPER="${BENCH_PAM_WRAPPER}")
endif()
