# The floor program of the tool benchmark and the programs it copies into the
# sandbox.
add_executable(bench_decide_noop ${CMAKE_CURRENT_SOURCE_DIR}/decide_noop/noop.cc)
target_link_libraries(bench_decide_noop PRIVATE vexo_options vexocore SQLite::SQLite3)
target_link_options(bench_decide_noop PRIVATE -Wl,--no-as-needed -Wl,--enable-new-dtags)
add_dependencies(bench_decide bench_decide_noop vexoautoblock_tool)
target_compile_definitions(bench_decide PRIVATE
  BENCH_NOOP="$<TARGET_FILE:bench_decide_noop>" BENCH_TOOL="$<TARGET_FILE:vexoautoblock_tool>")
