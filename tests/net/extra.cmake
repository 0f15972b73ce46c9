# The CIDR parser is internal to the library: the test compiles it itself.
target_sources(test_net PRIVATE ${PROJECT_SOURCE_DIR}/src/net/cidr.cc)
