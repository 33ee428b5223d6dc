# libubus and the ubusd core: frames against the captured sessions of the
# real tools, client behaviour against a scripted broker. Stand-ins only.
if(USE_STANDINS)
	find_package(Threads REQUIRED)
	foreach(name session client)
		add_executable(libubus_${name}_test ${CMAKE_CURRENT_LIST_DIR}/libubus_${name}_test.cpp)
		target_link_libraries(libubus_${name}_test PRIVATE ubusd_core openwrt::ubus
			openwrt::ubox Threads::Threads GTest::gtest_main)
		add_test(NAME libubus_${name} COMMAND libubus_${name}_test)
		set_tests_properties(libubus_${name} PROPERTIES TIMEOUT 60)
	endforeach()
endif()
