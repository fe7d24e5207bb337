# Remote sessions end to end: tarno-host in its desktop mode, the signaling tool and Chromium
# as the client, on loopback in a private network namespace (root). Skipped (77) where that,
# the browser or the X tools are missing. Included from src/app/CMakeLists.txt.
add_test(NAME app_e2e_session COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh)
set_tests_properties(app_e2e_session PROPERTIES
  TIMEOUT 900
  SKIP_RETURN_CODE 77
  PROCESSORS 2
  ENVIRONMENT "TARNO_HOST_BINARY=$<TARGET_FILE:tarno-host>;TARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
