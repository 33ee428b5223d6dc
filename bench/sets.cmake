# The gap in which an observer can see an incomplete set while a list is
# refilled; run it in the sandbox:
#   tests/sandbox/sandbox.sh -e <build>/sandbox.env <build>/bench/set_swap_bench
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
add_executable(set_swap_bench ${CMAKE_CURRENT_LIST_DIR}/set_swap_bench.cpp)
target_link_libraries(set_swap_bench PRIVATE integration_harness)
