# The bulk load of the networks uses the library's own table code.
set(bench_static ON)
