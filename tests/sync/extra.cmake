# The fleet tests use the daemon's own gateway client and start the daemon.
target_link_libraries(test_sync PRIVATE vexosync_core)
target_link_libraries(vexotest_sync_support PUBLIC vexosync_core)
add_dependencies(test_sync vexoautoblock_syncd vexoautoblock_tool)
# Unprivileged reports on an appliance go through the tool as installed.
target_compile_definitions(test_sync PRIVATE VEXOTEST_TOOL="$<TARGET_FILE:vexoautoblock_tool>")
# Each test starts a cluster on ports found free a moment before: one
# cluster at a time, so no two pick the same port.
set(area_locks loopback-cluster)
