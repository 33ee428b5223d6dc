# The web server stand-in (platform/webd) in the sandbox: static files, the
# JSON-RPC endpoint, sessions and ACLs, with our ubusd and the daemon.
include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)

# preloaded into webd: records which hash schemes a login computes
add_library(webd_crypt_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/webd_crypt_probe.c)
target_link_libraries(webd_crypt_probe PRIVATE ${CMAKE_DL_LIBS})

add_sandbox_test(webd_integration_test ${CMAKE_CURRENT_LIST_DIR}/webd_test.cpp)
add_dependencies(webd_integration_test webd webd_crypt_probe)
find_library(WEBD_TEST_CRYPT crypt REQUIRED)
target_link_libraries(webd_integration_test PRIVATE ${WEBD_TEST_CRYPT})
target_compile_definitions(webd_integration_test PRIVATE
	WEBD_PATH="$<TARGET_FILE:webd>"
	WEBD_CRYPT_PROBE="$<TARGET_FILE:webd_crypt_probe>"
	WEBD_PACKAGE_ACL="${PROJECT_SOURCE_DIR}/openwrt/files/domain-filter.rpcd.json")
