# Integration tests in the sandbox of tests/sandbox/sandbox.sh.
#
# Include this from a fragment in tests/integration/ and declare each test
# binary with add_sandbox_test(<target> <sources>...): it links the harness
# (tests/integration/harness.h) and GoogleTest's main, and every test case
# becomes a ctest test run as
#   sh sandbox.sh -e <build>/sandbox.env <binary> --gtest_filter=<case>
# so each case has namespaces of its own. Cases are skipped (77) where
# namespaces cannot be created (not root).
include_guard(GLOBAL)
include(GoogleTest)

set(SANDBOX_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sandbox.sh)
set(SANDBOX_ENV_FILE ${CMAKE_BINARY_DIR}/sandbox.env)

# The bus daemon and CLI: the cache variables UBUSD / UBUS_CLI when set (to
# run the same tests against another ubusd), else the ones built here.
# The recording ipset the sandbox puts first in PATH.
add_executable(ipset_recorder ${CMAKE_CURRENT_LIST_DIR}/ipset_recorder.cpp)

set(sandbox_deps domain_filter netmgr ipset_recorder)
if(UBUSD)
	set(sandbox_ubusd ${UBUSD})
else()
	set(sandbox_ubusd $<TARGET_FILE:ubusd>)
	list(APPEND sandbox_deps ubusd)
endif()
if(UBUS_CLI)
	set(sandbox_ubus ${UBUS_CLI})
else()
	set(sandbox_ubus $<TARGET_FILE:ubus_cli>)
	list(APPEND sandbox_deps ubus_cli)
endif()

# Read by sandbox.sh (-e) for the tests and the demo.
file(GENERATE OUTPUT ${SANDBOX_ENV_FILE} CONTENT
"SANDBOX_DAEMON=$<TARGET_FILE:domain_filter>
SANDBOX_UBUSD=${sandbox_ubusd}
SANDBOX_UBUS=${sandbox_ubus}
SANDBOX_NETMGR=$<TARGET_FILE:netmgr>
SANDBOX_IPSET=$<TARGET_FILE:ipset_recorder>
")

add_library(integration_harness STATIC ${PROJECT_SOURCE_DIR}/tests/integration/harness.cpp)
target_include_directories(integration_harness PUBLIC ${PROJECT_SOURCE_DIR}/tests/integration)
target_link_libraries(integration_harness PUBLIC openwrt::ubus openwrt::blobmsg_json openwrt::ubox)
# the programs the sandbox runs are built with any test that needs them
add_dependencies(integration_harness ${sandbox_deps})

function(add_sandbox_test target)
	add_executable(${target} ${ARGN})
	target_link_libraries(${target} PRIVATE integration_harness GTest::gtest GTest::gtest_main)
	set(launcher sh ${SANDBOX_SCRIPT} -e ${SANDBOX_ENV_FILE})
	# CMake up to 3.28 runs gtest cases through the emulator property,
	# later ones through TEST_LAUNCHER
	set_target_properties(${target} PROPERTIES
		CROSSCOMPILING_EMULATOR "${launcher}"
		TEST_LAUNCHER "${launcher}")
	gtest_discover_tests(${target}
		DISCOVERY_MODE PRE_TEST
		PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS integration)
endfunction()
