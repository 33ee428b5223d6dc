# The support library: its link-time fake for the daemon's unit tests, and
# the tests of the library itself.

# Real MAC, copy, weekly-window and UCI code; recorded commands, canned bus
# replies and a settable clock.
add_library(kestrel_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_kestrel.cpp
	${KESTREL_COMMON_SOURCES})
target_include_directories(kestrel_fake PUBLIC ${CMAKE_CURRENT_LIST_DIR}
	${PROJECT_SOURCE_DIR}/include PRIVATE ${KESTREL_DIR})
target_link_libraries(kestrel_fake PUBLIC kestrel_headers openwrt::uci openwrt::ubus openwrt::ubox
	openwrt::blobmsg_json GTest::gtest)
# a test that uses only the real UCI code must still get the private config
# directory, never the host's /etc/config
target_link_options(kestrel_fake INTERFACE "LINKER:--undefined=kestrel_fake_anchor")

foreach(name text schedule system uci)
	add_executable(kestrel_${name}_test ${CMAKE_CURRENT_LIST_DIR}/kestrel_${name}_test.cpp)
	target_include_directories(kestrel_${name}_test PRIVATE ${KESTREL_DIR})
	target_link_libraries(kestrel_${name}_test PRIVATE kestrel GTest::gtest_main)
	add_test(NAME kestrel_${name} COMMAND kestrel_${name}_test)
	# a do_system that waited for background jobs would hang, not fail
	set_tests_properties(kestrel_${name} PROPERTIES TIMEOUT 60)
endforeach()

add_executable(kestrel_fake_test ${CMAKE_CURRENT_LIST_DIR}/kestrel_fake_test.cpp)
target_link_libraries(kestrel_fake_test PRIVATE kestrel_fake GTest::gtest_main)
add_test(NAME kestrel_fake COMMAND kestrel_fake_test)

# The bus call against a bus daemon of its own (needs root for a private
# mount namespace; skipped otherwise).
if(UBUSD)
	set(kestrel_ubusd ${UBUSD})
elseif(TARGET ubusd)
	set(kestrel_ubusd $<TARGET_FILE:ubusd>)
endif()
if(kestrel_ubusd)
	add_executable(kestrel_bus_test ${CMAKE_CURRENT_LIST_DIR}/kestrel_bus_test.cpp)
	target_compile_definitions(kestrel_bus_test PRIVATE KESTREL_UBUSD="${kestrel_ubusd}"
		${TEST_EMULATOR_DEFINITION})
	if(NOT UBUSD)
		add_dependencies(kestrel_bus_test ubusd)
	endif()
	target_link_libraries(kestrel_bus_test PRIVATE kestrel GTest::gtest_main)
	add_test(NAME kestrel_bus COMMAND kestrel_bus_test)
	set_tests_properties(kestrel_bus PROPERTIES TIMEOUT 60)
endif()
