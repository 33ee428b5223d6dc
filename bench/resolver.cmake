# The resolver way with 65536 names in the real dnsmasq: writing its file,
# restarting it, its memory, the time of a lookup; run it in the sandbox:
#   tests/sandbox/sandbox.sh -e <build>/sandbox.env <build>/bench/resolver_bench
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
add_executable(resolver_bench ${CMAKE_CURRENT_LIST_DIR}/resolver_bench.cpp)
target_link_libraries(resolver_bench PRIVATE integration_harness domain_filter_core kestrel)
