# Router package files: install, syntax, ACL JSON, idempotent firewall include.
add_test(NAME package_files
	COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
