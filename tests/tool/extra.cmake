# The tests run the privileged tool as built, and copy it setuid root into the
# sandbox for the end-to-end test.
add_dependencies(test_tool vexoautoblock_tool)
target_compile_definitions(test_tool PRIVATE VEXOTEST_TOOL="$<TARGET_FILE:vexoautoblock_tool>")
target_compile_definitions(test_tool PRIVATE VEXOTEST_CMAKE="${CMAKE_COMMAND}")
target_compile_definitions(test_tool PRIVATE VEXOTEST_VERSION="${PROJECT_VERSION}")
# cmake --install of the build tree rewrites its install manifest.
set(area_locks build-tree-install)
# A daemon of the package's kind, for the metrics of running daemons.
add_executable(vexoautoblock-testd ${CMAKE_CURRENT_SOURCE_DIR}/tool/fake/status_daemon.cc)
target_link_libraries(vexoautoblock-testd PRIVATE vexo_options)
add_dependencies(test_tool vexoautoblock-testd)
target_compile_definitions(test_tool PRIVATE VEXOTEST_STATUS_DAEMON="$<TARGET_FILE:vexoautoblock-testd>")
