# Daemon core in the sandbox: start-up and stop, the bus object and its
# reconnection, the shared method conventions, the working directory, and
# the sandbox's own tools (recording ipset, network manager).
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

add_sandbox_test(core_integration_test
	${CMAKE_CURRENT_LIST_DIR}/core_lifecycle_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/core_bus_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/core_workdir_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/core_sandbox_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/core_signal_test.cpp)
