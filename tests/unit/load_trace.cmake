# The loaders' trace lines, gathered a block at a time.
add_executable(load_trace_test ${CMAKE_CURRENT_LIST_DIR}/load_trace_test.cpp)
target_include_directories(load_trace_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(load_trace_test PRIVATE GTest::gtest_main)
add_test(NAME load_trace COMMAND load_trace_test)
