# The domain and MAC lists at full size through the bus, in the sandbox:
#   lists_bench <ubusd> <domain_filter>
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
add_executable(lists_bench ${CMAKE_CURRENT_LIST_DIR}/lists_bench.cpp)
target_link_libraries(lists_bench PRIVATE domain_filter_core kestrel integration_harness)
target_compile_definitions(lists_bench PRIVATE
	"LISTS_BENCH_SANDBOX=\"${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.sh\""
	"LISTS_BENCH_UBUS=\"$<TARGET_FILE:ubus_cli>\""
	"LISTS_BENCH_NETMGR=\"$<TARGET_FILE:netmgr>\""
	"LISTS_BENCH_IPSET=\"$<TARGET_FILE:ipset_recorder>\"")
