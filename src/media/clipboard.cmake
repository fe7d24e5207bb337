# The X11 CLIPBOARD behind media::Clipboard, and its tests against xclip.
pkg_check_modules(XCB_CLIPBOARD REQUIRED IMPORTED_TARGET xcb)

target_sources(tarno_media_x11 PRIVATE x11/x11_clipboard.cpp)
target_link_libraries(tarno_media_x11 PRIVATE PkgConfig::XCB_CLIPBOARD)

# Each test program gets an Xvfb of its own: the selection is shared by a whole display.
tarno_test(media_clipboard_test
  SOURCES x11/x11_clipboard_test.cpp x11/testing/private_display_main.cpp
  LIBS tarno_media_x11 tarno_media_x11_testing)
