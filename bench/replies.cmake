# "get" of lists larger than one bus message, through the bus, in the sandbox:
#   replies_bench <ubusd> <domain_filter>
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
add_executable(replies_bench ${CMAKE_CURRENT_LIST_DIR}/replies_bench.cpp)
target_link_libraries(replies_bench PRIVATE domain_filter_core kestrel integration_harness)
target_compile_definitions(replies_bench PRIVATE
	"REPLIES_BENCH_SANDBOX=\"${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.sh\""
	"REPLIES_BENCH_UBUS=\"$<TARGET_FILE:ubus_cli>\""
	"REPLIES_BENCH_NETMGR=\"$<TARGET_FILE:netmgr>\""
	"REPLIES_BENCH_IPSET=\"$<TARGET_FILE:ipset_recorder>\"")
