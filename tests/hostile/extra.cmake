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

# A report through a planted link waits out the tool's 30 real one-second
# tries (the tool's sleep is not shortened): run by name under the label
# "slow", normal build only; the discovered entry skips itself.
if(NOT VEXO_SANITIZE)
  add_test(NAME hostile_slow_planted_link
    COMMAND test_hostile --gtest_filter=HostileSlowTest.*)
  set_tests_properties(hostile_slow_planted_link PROPERTIES
    ENVIRONMENT VEXOTEST_RUN_SLOW=1 LABELS slow RESOURCE_LOCK sandbox TIMEOUT 300)
endif()
