# IP rules in the sandbox: the compiled chain loaded by the real
# iptables-restore, the schedule under faketime, and real packets between
# two namespace hosts.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

add_sandbox_test(ip_integration_test
	${CMAKE_CURRENT_LIST_DIR}/ip_chain.cpp
	${CMAKE_CURRENT_LIST_DIR}/ip_schedule.cpp
	${CMAKE_CURRENT_LIST_DIR}/ip_packet.cpp)
