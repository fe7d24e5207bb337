# The "ctrl" and "chat" channel handlers and the input dispatch task.
target_sources(tarno_session PRIVATE ctrl_chat.cpp)

# The dispatch test reads the pointer and keyboard back from the X server.
pkg_check_modules(XCB_PROBE REQUIRED IMPORTED_TARGET xcb)
tarno_test(session_ctrl_chat_test
  SOURCES ctrl_chat_test.cpp ${PROJECT_SOURCE_DIR}/src/media/x11/input_probe.cpp
  LIBS tarno_session PkgConfig::XCB_PROBE)
