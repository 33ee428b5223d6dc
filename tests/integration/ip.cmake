# IP rules in the sandbox: the compiled chain loaded by the real
# iptables-restore, the schedule under faketime, and real packets between
# two namespace hosts.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

add_sandbox_test(ip_integration_test
	${CMAKE_CURRENT_LIST_DIR}/ip_chain.cpp
	${CMAKE_CURRENT_LIST_DIR}/ip_schedule.cpp
	${CMAKE_CURRENT_LIST_DIR}/ip_packet.cpp)

# The IP rule check's cases against the real iptables-restore; it writes the
# lines with the compiler itself.
add_sandbox_test(ip_check_oracle_test ${CMAKE_CURRENT_LIST_DIR}/ip_check_oracle.cpp)
target_link_libraries(ip_check_oracle_test PRIVATE domain_filter_core kestrel)
