# The domain and MAC lists and their background loads.

# list operations against the fake support library (commands recorded)
foreach(name domain_list mac_list)
	add_executable(${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
	target_link_libraries(${name}_test PRIVATE domain_filter_core kestrel_fake GTest::gtest_main)
	add_test(NAME ${name} COMMAND ${name}_test)
endforeach()

# background loads through a real shell: the real do_system
add_executable(restore_shell_test ${CMAKE_CURRENT_LIST_DIR}/restore_shell_test.cpp)
target_link_libraries(restore_shell_test PRIVATE domain_filter_core kestrel GTest::gtest_main)
add_test(NAME restore_shell COMMAND restore_shell_test)
