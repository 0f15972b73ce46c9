# The databases the list benchmark builds are kept beside the program.
target_compile_definitions(bench_list PRIVATE BENCH_CACHE_DIR="${CMAKE_BINARY_DIR}/bench")
