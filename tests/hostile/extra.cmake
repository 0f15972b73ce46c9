# The hostile-input tests run the privileged tool as built (and copied setuid
# root into the sandbox), and preload a resolver spy into it.
add_dependencies(test_hostile vexoautoblock_tool)
add_library(vexotest_resolver_spy SHARED ${CMAKE_CURRENT_SOURCE_DIR}/hostile/resolver_spy.c)
target_compile_options(vexotest_resolver_spy PRIVATE ${VEXO_WARNINGS})
set(VEXOTEST_SPY_LOG "${PROJECT_BINARY_DIR}/hostile-resolver-spy.log")
target_compile_definitions(vexotest_resolver_spy PRIVATE VEXOTEST_SPY_LOG="${VEXOTEST_SPY_LOG}")
add_dependencies(test_hostile vexotest_resolver_spy)
target_compile_definitions(test_hostile PRIVATE
  VEXOTEST_TOOL="$<TARGET_FILE:vexoautoblock_tool>"
  VEXOTEST_SPY="$<TARGET_FILE:vexotest_resolver_spy>"
  VEXOTEST_SPY_LOG="${VEXOTEST_SPY_LOG}")
# The spy's log is one file in the build tree for every hostile test.
set(area_locks resolver-spy-log)
