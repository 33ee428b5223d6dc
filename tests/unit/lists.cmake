# The domain and MAC lists and their background loads.

# list operations against the fake support library (commands recorded)
foreach(name domain_list mac_list)
	add_executable(${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
	target_link_libraries(${name}_test PRIVATE domain_filter_core kestrel_fake GTest::gtest_main)
	add_test(NAME ${name} COMMAND ${name}_test)
endforeach()

# the queues of the kernel loads with real children (the real support library)
add_executable(loads_test ${CMAKE_CURRENT_LIST_DIR}/loads_test.cpp)
target_link_libraries(loads_test PRIVATE domain_filter_core kestrel GTest::gtest_main)
add_test(NAME loads COMMAND loads_test)

# saves written by children of their own, with real children
add_executable(saves_test ${CMAKE_CURRENT_LIST_DIR}/saves_test.cpp)
target_link_libraries(saves_test PRIVATE domain_filter_core kestrel GTest::gtest_main)
add_test(NAME saves COMMAND saves_test)
