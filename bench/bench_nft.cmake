# The packet filter benchmark runs the daemon in the tests' network
# namespaces (their helpers) and times libnftables alone beside it.
if(NOT TARGET vexotest_nft_support OR NOT TARGET vexonft_core)
  target_compile_definitions(bench_nft PRIVATE BENCH_NFT_SKIP="the packet filter or its test support is not built")
else()
  target_link_libraries(bench_nft PRIVATE vexotest_nft_support vexotest_support vexonft_core)
  set(bench_static ON)
  add_dependencies(bench_nft vexoautoblock_nftd)
endif()
