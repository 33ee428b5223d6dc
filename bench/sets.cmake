# The gap in which an observer can see an incomplete set while a list is
# refilled; run it in the sandbox:
#   tests/sandbox/sandbox.sh -e <build>/sandbox.env <build>/bench/set_swap_bench
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
add_executable(set_swap_bench ${CMAKE_CURRENT_LIST_DIR}/set_swap_bench.cpp)
target_link_libraries(set_swap_bench PRIVATE integration_harness)

# A soak of the loads: bursts of changes on all three lists with kill -9
# and restarts at random moments, the sets and chain checked at each idle
# moment; run it in the sandbox:
#   tests/sandbox/sandbox.sh -e <build>/sandbox.env <build>/bench/soak_bench [SECONDS]
add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
target_link_libraries(soak_bench PRIVATE integration_harness)

# What rows the kernel refuses cost a refill; run it in the sandbox:
#   tests/sandbox/sandbox.sh -e <build>/sandbox.env <build>/bench/refused_bench
add_executable(refused_bench ${CMAKE_CURRENT_LIST_DIR}/refused_bench.cpp)
target_link_libraries(refused_bench PRIVATE integration_harness)
