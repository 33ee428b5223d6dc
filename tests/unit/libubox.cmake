# libubox stand-in (or the real library when installed): blob/blobmsg and
# JSON, list and avl, uloop, ulog.
foreach(t blobmsg list uloop)
	add_executable(libubox_${t}_test ${CMAKE_CURRENT_LIST_DIR}/libubox_${t}_test.cpp)
	target_link_libraries(libubox_${t}_test PRIVATE openwrt::ubox openwrt::blobmsg_json
		GTest::gtest_main)
	add_test(NAME libubox_${t} COMMAND libubox_${t}_test)
endforeach()
# ulog cases re-run the binary itself, so it has its own main()
add_executable(libubox_ulog_test ${CMAKE_CURRENT_LIST_DIR}/libubox_ulog_test.cpp)
target_link_libraries(libubox_ulog_test PRIVATE openwrt::ubox GTest::gtest)
target_compile_definitions(libubox_ulog_test PRIVATE ${TEST_EMULATOR_DEFINITION})
add_test(NAME libubox_ulog COMMAND libubox_ulog_test)
set_tests_properties(libubox_blobmsg libubox_list libubox_uloop libubox_ulog PROPERTIES TIMEOUT 120)
