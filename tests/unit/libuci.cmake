# libuci (the stand-in, or the router's library when that is what is built
# against): grammar, generated names, parse errors, lookups and changes,
# commit bytes and the atomic file replacement.
foreach(name load api commit)
	add_executable(libuci_${name}_test ${CMAKE_CURRENT_LIST_DIR}/libuci_${name}_test.cpp)
	target_link_libraries(libuci_${name}_test PRIVATE openwrt::uci openwrt::ubox
		GTest::gtest_main)
	add_test(NAME libuci_${name} COMMAND libuci_${name}_test)
endforeach()
