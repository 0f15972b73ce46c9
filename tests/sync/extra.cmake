# The fleet tests use the daemon's own gateway client and start the daemon.
target_link_libraries(test_sync PRIVATE vexosync_core)
target_link_libraries(vexotest_sync_support PUBLIC vexosync_core)
add_dependencies(test_sync vexoautoblock_syncd vexoautoblock_tool)
# Unprivileged reports on an appliance go through the tool as installed.
target_compile_definitions(test_sync PRIVATE VEXOTEST_TOOL="$<TARGET_FILE:vexoautoblock_tool>")
# Each test starts a cluster on ports found free a moment before: one
# cluster at a time, so no two pick the same port.
set(area_locks loopback-cluster)
# Preloaded into a daemon that is to die at one boundary of its work.
add_library(vexotest_kill_at SHARED ${CMAKE_CURRENT_SOURCE_DIR}/sync/kill_at/kill_at.cc)
target_link_libraries(vexotest_kill_at PRIVATE vexo_options ${CMAKE_DL_LIBS})
add_dependencies(test_sync vexotest_kill_at)
target_compile_definitions(test_sync PRIVATE VEXOTEST_KILL_AT_LIB="$<TARGET_FILE:vexotest_kill_at>")
