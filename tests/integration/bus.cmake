# The bus: our ubusd and ubus CLI with a test server on the client library,
# each run on a private socket in a temporary directory. UBUSD / UBUS_CLI
# point the same checks at other builds of the tools.
add_executable(bus_test_server ${CMAKE_CURRENT_LIST_DIR}/bus_test_server.cpp)
target_link_libraries(bus_test_server PRIVATE openwrt::ubus openwrt::ubox)

if(UBUSD)
	set(bus_ubusd ${UBUSD})
else()
	set(bus_ubusd $<TARGET_FILE:ubusd>)
endif()
if(UBUS_CLI)
	set(bus_cli ${UBUS_CLI})
else()
	set(bus_cli $<TARGET_FILE:ubus_cli>)
endif()

add_test(NAME bus_cli COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/bus_cli.sh
	${bus_ubusd} ${bus_cli} $<TARGET_FILE:bus_test_server>)
set_tests_properties(bus_cli PROPERTIES TIMEOUT 120)

# Broker robustness with hand-made frames on raw sockets.
add_executable(bus_broker_test ${CMAKE_CURRENT_LIST_DIR}/bus_broker_test.cpp)
target_compile_definitions(bus_broker_test PRIVATE BUS_UBUSD="${bus_ubusd}")
target_link_libraries(bus_broker_test PRIVATE openwrt::ubus openwrt::ubox GTest::gtest_main)
add_test(NAME bus_broker COMMAND bus_broker_test)
set_tests_properties(bus_broker PROPERTIES TIMEOUT 120)
