# The PAM module is tested as services use it: libpam loads it, under
# pam_wrapper, in a driver process of its own (LD_PRELOAD must not reach the
# gtest binary). A counting password module shows when the password step ran.
find_library(VEXOTEST_PAM_WRAPPER pam_wrapper)
set(_pam_skip "")
if(NOT TARGET pam_vexoautoblock)
  set(_pam_skip "pam_vexoautoblock.so is not built (libpam0g-dev missing)")
elseif(NOT VEXOTEST_PAM_WRAPPER)
  set(_pam_skip "libpam_wrapper is not installed (Debian package libpam-wrapper)")
endif()

if(_pam_skip STREQUAL "")
  add_executable(vexotest_pam_driver ${CMAKE_CURRENT_LIST_DIR}/pam_driver.c)
  set_target_properties(vexotest_pam_driver PROPERTIES ENABLE_EXPORTS ON) # its syslog() catches everyone's
  target_include_directories(vexotest_pam_driver PRIVATE ${PAM_INCLUDE_DIR})
  target_link_libraries(vexotest_pam_driver PRIVATE vexo_options ${PAM_LIBRARY})

  add_library(pam_vexotest_count MODULE ${CMAKE_CURRENT_LIST_DIR}/pam_vexotest_count.c)
  set_target_properties(pam_vexotest_count PROPERTIES PREFIX "")
  target_include_directories(pam_vexotest_count PRIVATE ${PAM_INCLUDE_DIR})
  target_link_libraries(pam_vexotest_count PRIVATE vexo_options)

  add_executable(vexotest_guard_probe ${CMAKE_CURRENT_LIST_DIR}/guard_probe.c)
  target_link_libraries(vexotest_guard_probe PRIVATE vexo_options ${CMAKE_DL_LIBS})

  add_dependencies(test_pam pam_vexoautoblock vexotest_pam_driver pam_vexotest_count vexotest_guard_probe)
  target_compile_definitions(test_pam PRIVATE
    VEXOTEST_PAM_MODULE="$<TARGET_FILE:pam_vexoautoblock>"
    VEXOTEST_PAM_DRIVER="$<TARGET_FILE:vexotest_pam_driver>"
    VEXOTEST_PAM_COUNT_MODULE="$<TARGET_FILE:pam_vexotest_count>"
    VEXOTEST_GUARD_PROBE="$<TARGET_FILE:vexotest_guard_probe>"
    VEXOTEST_LIBRARY="$<TARGET_FILE:vexoautoblock>"
    VEXOTEST_PAM_WRAPPER="${VEXOTEST_PAM_WRAPPER}")
  if(TARGET vexoautoblock_tool)
    add_dependencies(test_pam vexoautoblock_tool)
    target_compile_definitions(test_pam PRIVATE VEXOTEST_TOOL="$<TARGET_FILE:vexoautoblock_tool>")
  endif()

  # Sanitized build: these tests run there too, with the ASan runtime
  # preloaded ahead of pam_wrapper. GCC links the runtime as a shared library
  # that must come first in the process; clang links it into the driver
  # itself, so there is nothing to preload.
  set(_asan_preload "")
  if(VEXO_SANITIZE AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE _asan_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_asan_preload "${_asan_preload}" REALPATH)
  endif()
  target_compile_definitions(test_pam PRIVATE VEXOTEST_ASAN_PRELOAD="${_asan_preload}")
else()
  target_compile_definitions(test_pam PRIVATE VEXOTEST_PAM_SKIP="${_pam_skip}")
endif()
# Under /tmp the drivers cannot have a /tmp of their own (the build tree
# would vanish beneath it) and share pam_wrapper's few names there.
if(PROJECT_BINARY_DIR MATCHES "^/tmp/")
  set(area_locks pam-wrapper-tmp)
endif()
