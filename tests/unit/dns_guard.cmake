# The DNS guard's interface names and restore lines.
add_executable(dns_guard_test ${CMAKE_CURRENT_LIST_DIR}/dns_guard_test.cpp)
target_link_libraries(dns_guard_test PRIVATE domain_filter_core kestrel_fake GTest::gtest_main)
add_test(NAME dns_guard COMMAND dns_guard_test)
