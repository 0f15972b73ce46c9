# The attack tests run the privileged tool as built, copied setuid root into
# the sandbox, as user 65534.
add_dependencies(test_attempt vexoautoblock_tool)
target_compile_definitions(test_attempt PRIVATE VEXOTEST_TOOL="$<TARGET_FILE:vexoautoblock_tool>")
