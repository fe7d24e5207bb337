# The body of each session: the handshake, the wiring of the granted rights, the ICE relay.
target_sources(tarno_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/auth_handshake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_hello_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_session.cpp)

tarno_test(session_client_hello_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_hello_wait_test.cpp
  LIBS tarno_session)

# Whole sessions against Chromium in a private network namespace (root); its own main enters
# the namespace, and the case skips where that or the browser is missing.
add_executable(session_run_test ${CMAKE_CURRENT_LIST_DIR}/run_session_test.cpp)
target_link_libraries(session_run_test PRIVATE tarno_session GTest::gtest)
target_compile_definitions(session_run_test PRIVATE TARNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(session_run_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
