# The stand-in for the privileged tool that the unprivileged tests put at the
# tool's path in the sandbox.
add_executable(vexotest_fake_tool ${CMAKE_CURRENT_SOURCE_DIR}/decide/fake_tool/fake_tool.cc)
target_link_libraries(vexotest_fake_tool PRIVATE vexo_program_headers)
target_link_libraries(vexotest_fake_tool PRIVATE vexo_options)
add_dependencies(test_decide vexotest_fake_tool)
target_compile_definitions(test_decide PRIVATE VEXOTEST_FAKE_TOOL="$<TARGET_FILE:vexotest_fake_tool>")
