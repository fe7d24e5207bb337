# The "ctrl" and "chat" channel handlers and the input dispatch task.
target_sources(tarno_session PRIVATE ctrl_chat.cpp)

# The dispatch test reads the pointer and keyboard back from the X server.
pkg_check_modules(XCB_PROBE REQUIRED IMPORTED_TARGET xcb)
tarno_test(session_ctrl_chat_test
  SOURCES ctrl_chat_test.cpp
  LIBS tarno_session tarno_media_x11_testing PkgConfig::XCB_PROBE)
