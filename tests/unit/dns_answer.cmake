# The reader of DNS answers: names, CNAME chains, the format's limits and
# the IP/UDP/TCP framing around a message.
add_executable(dns_answer_test ${CMAKE_CURRENT_LIST_DIR}/dns_answer_test.cpp)
target_link_libraries(dns_answer_test PRIVATE domain_filter_core kestrel_fake GTest::gtest_main)
add_test(NAME dns_answer COMMAND dns_answer_test)
