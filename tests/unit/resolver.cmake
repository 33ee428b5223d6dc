# The resolver way's options, names, dnsmasq file and commands.
add_executable(resolver_test ${CMAKE_CURRENT_LIST_DIR}/resolver_test.cpp)
target_link_libraries(resolver_test PRIVATE domain_filter_core kestrel_fake GTest::gtest_main)
add_test(NAME resolver COMMAND resolver_test)
