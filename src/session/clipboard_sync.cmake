# Clipboard exchange: the "clip" handler, the clipboard worker thread and the clip-out task.
target_sources(tarno_session PRIVATE clipboard_sync.cpp)

# The worker tests run on an Xvfb of their own, with xclip as the other program.
pkg_check_modules(XCB_CLIP_TEST REQUIRED IMPORTED_TARGET xcb)
tarno_test(session_clipboard_test
  SOURCES clipboard_sync_test.cpp ${PROJECT_SOURCE_DIR}/src/media/x11/testing/private_display_main.cpp
  LIBS tarno_session tarno_media_x11_testing PkgConfig::XCB_CLIP_TEST)
