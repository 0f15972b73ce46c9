# The fleet tests use the daemon's own gateway client and start the daemon.
target_link_libraries(test_sync PRIVATE vexosync_core)
add_dependencies(test_sync vexoautoblock_syncd)
