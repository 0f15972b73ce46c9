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
  # The module loaded as from an installed tree (see stage.cmake).
  set(_stage ${CMAKE_BINARY_DIR}/bench/pam-stage)
  add_custom_command(OUTPUT ${_stage}/security/pam_vexoautoblock.so
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${_stage} -DMODULE=$<TARGET_FILE:pam_vexoautoblock>
            -DLIBRARY=$<TARGET_FILE:vexoautoblock> -DCORE=$<TARGET_FILE:vexocore>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/pam_driver/stage.cmake
    DEPENDS pam_vexoautoblock vexoautoblock vexocore ${CMAKE_CURRENT_SOURCE_DIR}/pam_driver/stage.cmake)
  add_custom_target(bench_pam_stage DEPENDS ${_stage}/security/pam_vexoautoblock.so)
  add_dependencies(bench_pam bench_pam_driver bench_pam_stage)
  target_compile_definitions(bench_pam PRIVATE
    BENCH_PAM_DRIVER="$<TARGET_FILE:bench_pam_driver>"
    BENCH_PAM_MODULE="${_stage}/security/pam_vexoautoblock.so"
    BENCH_PAM_WRAPPER="${BENCH_PAM_WRAPPER}")
endif()
