# Whole-package UCI writes of the support library at the lists' largest size.
add_executable(kestrel_uci_write_bench ${CMAKE_CURRENT_LIST_DIR}/kestrel_uci_write_bench.cpp)
target_include_directories(kestrel_uci_write_bench PRIVATE ${KESTREL_DIR})
target_link_libraries(kestrel_uci_write_bench PRIVATE kestrel)
