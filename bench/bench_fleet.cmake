# The fleet benchmark drives three etcd members and two appliances with the
# fleet tests' helpers.
find_program(BENCH_FLEET_ETCD etcd)
if(NOT TARGET vexotest_sync_support OR NOT TARGET vexosync_core)
  target_compile_definitions(bench_fleet PRIVATE BENCH_FLEET_SKIP="the test support is not built")
elseif(NOT BENCH_FLEET_ETCD)
  target_compile_definitions(bench_fleet PRIVATE BENCH_FLEET_SKIP="etcd is not installed")
else()
  target_link_libraries(bench_fleet PRIVATE vexotest_sync_support vexotest_support vexosync_core)
  set(bench_static ON)
  add_dependencies(bench_fleet vexoautoblock_syncd)
endif()
