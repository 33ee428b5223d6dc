# Router package files: install, syntax, ACL JSON, idempotent firewall include.
# Host files and the host's iptables: nothing to check in a cross build.
if(CMAKE_CROSSCOMPILING)
	return()
endif()
add_test(NAME package_files
	COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
