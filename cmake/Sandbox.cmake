# Picks the sandbox root for a test build: inside the build tree when user
# 65534 can reach it (the unprivileged and setuid tests need that), else a
# directory of its own under the system temporary directory.
if(VEXO_SANDBOX AND VEXO_ROOT STREQUAL "")
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/sandbox-root.sh ${CMAKE_BINARY_DIR}
    OUTPUT_VARIABLE _root OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _root STREQUAL "")
    message(FATAL_ERROR "cannot make a sandbox root")
  endif()
  set(VEXO_ROOT "${_root}" CACHE PATH "" FORCE)
  message(STATUS "Sandbox root: ${VEXO_ROOT}")
endif()
