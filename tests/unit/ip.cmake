# The IP rules: store, schedule, interface discovery and compiler, against
# the link-time fake of the support library.
foreach(name store schedule discovery compiler)
	add_executable(ip_${name}_test ${CMAKE_CURRENT_LIST_DIR}/ip_${name}_test.cpp)
	target_link_libraries(ip_${name}_test PRIVATE domain_filter_core kestrel_fake
		GTest::gtest_main)
	add_test(NAME ip_${name} COMMAND ip_${name}_test)
endforeach()
