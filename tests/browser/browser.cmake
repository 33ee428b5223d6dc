# The page in headless Chromium against the daemon, our ubusd and webd in
# the sandbox; screenshots and timings land in <build>/browser. Plain build
# only: the page does not change under the sanitizers and a browser run is
# slow. Skipped (77) where the sandbox cannot be made (not root).
if(NOT SANITIZE AND TARGET webd)
	include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
	add_test(NAME browser_page
		COMMAND sh ${SANDBOX_SCRIPT} -e ${SANDBOX_ENV_FILE} --
			sh ${CMAKE_CURRENT_LIST_DIR}/run.sh $<TARGET_FILE:webd> ${CMAKE_BINARY_DIR}/browser)
	set_tests_properties(browser_page PROPERTIES
		SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS "integration;browser")
endif()
