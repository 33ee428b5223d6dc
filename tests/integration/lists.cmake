# The domain and MAC lists through the bus, in the sandbox: mode rules in
# the real iptables, the modelled sets, the UCI packages, the start-up load,
# paging, refusals, background loads of both lists under a slow ipset, loads
# and saves that fail or run long, and
# real IPv6 packets through the MAC chain.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

add_sandbox_test(domain_bus_integration_test
	${CMAKE_CURRENT_LIST_DIR}/domain_bus_test.cpp)

add_sandbox_test(mac_bus_integration_test
	${CMAKE_CURRENT_LIST_DIR}/mac_bus_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/mac_packet.cpp)

add_sandbox_test(lists_restore_integration_test
	${CMAKE_CURRENT_LIST_DIR}/domain_mac_restore_test.cpp)

add_sandbox_test(kernel_loads_integration_test
	${CMAKE_CURRENT_LIST_DIR}/kernel_loads_test.cpp)

add_sandbox_test(chain_commit_integration_test
	${CMAKE_CURRENT_LIST_DIR}/chain_commit_test.cpp)

add_sandbox_test(replies_bus_integration_test
	${CMAKE_CURRENT_LIST_DIR}/replies_bus_test.cpp)

add_sandbox_test(domain_resolver_integration_test
	${CMAKE_CURRENT_LIST_DIR}/domain_resolver_test.cpp)
# a program of its own holds the queue in one case
target_link_libraries(domain_resolver_integration_test PRIVATE domain_filter_core kestrel)
