# The public records of the OpenWrt headers (stand-ins or installed) against
# the router's layout. Headers only: nothing of the libraries is called.
add_executable(openwrt_layout_test ${CMAKE_CURRENT_LIST_DIR}/openwrt_layout_test.cpp)
target_link_libraries(openwrt_layout_test PRIVATE openwrt::ubus openwrt::uci GTest::gtest_main)
add_test(NAME openwrt_layout COMMAND openwrt_layout_test)
