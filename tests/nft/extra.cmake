# The packet filter tests start the daemon (and read its sets with nft); the
# unit tests link its parts.
add_dependencies(test_nft vexoautoblock_nftd)
target_link_libraries(test_nft PRIVATE vexonft_core)
