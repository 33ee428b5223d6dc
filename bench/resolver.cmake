# The resolver way's reader of DNS answers with the real dnsmasq: the time of
# a forwarded lookup with 0, 1024 and 65536 names listed and while the event
# loop is busy, the answers one core reads, the daemon's memory; run it in the
# sandbox:
#   tests/sandbox/sandbox.sh -e <build>/sandbox.env <build>/bench/resolver_bench [LOOKUPS [ROUNDS]]
# It drives the daemon from outside (the bus, the lab's sockets) and takes
# only constants from its headers.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
find_package(Threads REQUIRED)
add_executable(resolver_bench ${CMAKE_CURRENT_LIST_DIR}/resolver_bench.cpp)
target_include_directories(resolver_bench PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(resolver_bench PRIVATE integration_harness kestrel_headers openwrt::uci
	Threads::Threads)
