# The packet filter tests start the daemon (and read its sets with nft).
add_dependencies(test_nft vexoautoblock_nftd)
