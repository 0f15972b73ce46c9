# The bulk load of the networks uses the library's own table code.
target_sources(bench_net_check PRIVATE ${PROJECT_SOURCE_DIR}/src/db/net_store.cc ${PROJECT_SOURCE_DIR}/src/net/cidr.cc)
