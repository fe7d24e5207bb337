# Input injection: the injector's decisions, and its XTEST backend.
pkg_check_modules(XCB_INPUT REQUIRED IMPORTED_TARGET xcb xcb-xtest)

target_sources(tarno_media PRIVATE input.cpp)
target_sources(tarno_media_x11 PRIVATE x11/hid_keysyms.cpp x11/xtest_input.cpp)
target_link_libraries(tarno_media_x11 PRIVATE PkgConfig::XCB_INPUT)

tarno_test(media_input_test
  SOURCES input_test.cpp x11/hid_keysyms_test.cpp x11/xtest_input_test.cpp
  LIBS tarno_media_x11 PkgConfig::XCB_INPUT)
