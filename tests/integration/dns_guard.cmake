# The DNS guard with real packets in the DNS lab: plain DNS from the LAN to
# other servers answered by the router, DNS over TLS and QUIC dropped, both
# families, the chains emptied by the stop.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

add_sandbox_test(dns_guard_integration_test
	${CMAKE_CURRENT_LIST_DIR}/dns_guard_test.cpp)
