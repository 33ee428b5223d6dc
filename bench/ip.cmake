# The NEW_IP_FILTER compiler at 1024 rules in force, and the real
# iptables-restore of the file it writes.
add_executable(ip_bench ${CMAKE_CURRENT_LIST_DIR}/ip_bench.cpp)
target_link_libraries(ip_bench PRIVATE domain_filter_core kestrel_fake)
