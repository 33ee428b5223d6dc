# The DNS answer reader: dns_packet_read per answer at 0, 1024 and 65536
# listed names, and name_table_build's time and memory at 65536 names.
add_executable(dns_answer_bench ${CMAKE_CURRENT_LIST_DIR}/dns_answer_bench.cpp)
target_link_libraries(dns_answer_bench PRIVATE domain_filter_core kestrel_fake)
