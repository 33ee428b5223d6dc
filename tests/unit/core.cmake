# The service core: the bus methods with their shared conventions, and the
# start-up and shutdown sequence, over the real lists and the fake support
# library.

# The start-up and shutdown sequence without the entry point.
add_library(core_lifecycle OBJECT ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_definitions(core_lifecycle PRIVATE DOMAIN_FILTER_NO_MAIN)
target_link_libraries(core_lifecycle PUBLIC domain_filter_core)

foreach(name methods lifecycle)
	add_executable(core_${name}_test ${CMAKE_CURRENT_LIST_DIR}/core_${name}_test.cpp)
	target_link_libraries(core_${name}_test PRIVATE core_lifecycle domain_filter_core
		kestrel_fake openwrt::blobmsg_json GTest::gtest_main)
	add_test(NAME core_${name} COMMAND core_${name}_test)
endforeach()
