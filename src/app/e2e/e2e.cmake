# Remote sessions end to end: tarno-host in its desktop mode, the signaling tool and Chromium
# as the client, on loopback in a private network namespace (root). Skipped (77) where that,
# the browser or the X tools are missing. Included from src/app/CMakeLists.txt.
add_test(NAME app_e2e_session COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh)
set_tests_properties(app_e2e_session PROPERTIES
  TIMEOUT 900
  SKIP_RETURN_CODE 77
  PROCESSORS 2
  ENVIRONMENT "TARNO_HOST_BINARY=$<TARGET_FILE:tarno-host>;TARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

# ./scripts/run with no TARNO_SIGNALING, run the same way: it serves, a client reaches it with
# the command it prints, and Ctrl-C leaves nothing behind. scripts/run builds in build/ (or
# build-asan/ with TARNO_SANITIZE=1); elsewhere the test skips rather than build a second tree.
if(TARNO_SANITIZE)
  set(TARNO_RUN_SANITIZE 1)
else()
  set(TARNO_RUN_SANITIZE 0)
endif()
add_test(NAME scripts_run_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh)
set_tests_properties(scripts_run_test PROPERTIES
  TIMEOUT 600
  SKIP_RETURN_CODE 77
  SKIP_REGULAR_EXPRESSION "skipped [1-9]"
  PROCESSORS 2
  ENVIRONMENT "TARNO_E2E_TEST=${PROJECT_SOURCE_DIR}/scripts/run.test.mjs;TARNO_HOST_BINARY=$<TARGET_FILE:tarno-host>;TARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARNO_BUILD_DIR=${CMAKE_BINARY_DIR};TARNO_SANITIZE=${TARNO_RUN_SANITIZE}")
