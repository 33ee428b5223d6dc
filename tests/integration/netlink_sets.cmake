# The kernel's hash:ip sets and netfilter queue through netlink
# (netlink_sets.h) in the sandbox: elements and timeouts read back with the
# real ipset, refusals of full and missing sets, and UDP datagrams on lo
# held in queue 7 until accepted.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

add_sandbox_test(netlink_sets_test ${CMAKE_CURRENT_LIST_DIR}/netlink_sets_test.cpp)
target_link_libraries(netlink_sets_test PRIVATE domain_filter_core kestrel)
