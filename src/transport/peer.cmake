# The peer session on GStreamer webrtcbin: accept_session, HostSession, data channels and the
# outbound H.264 track. Included from this directory's CMakeLists.txt.
pkg_check_modules(GST_WEBRTC REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-pbutils-1.0 gstreamer-sdp-1.0 gstreamer-video-1.0
  gstreamer-webrtc-1.0 gstreamer-sctp-1.0)

target_sources(tarno_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtls_certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h264_track.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_liveness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_traffic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_warm_up.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_payloads.cpp)
target_link_libraries(tarno_transport PRIVATE PkgConfig::GST_WEBRTC)

tarno_test(transport_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_liveness_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dtls_certificate_test.cpp ${CMAKE_CURRENT_LIST_DIR}/h264_track_test.cpp
  LIBS tarno_transport PkgConfig::GST_WEBRTC)

# Against Chromium through tools/client, inside a private network namespace (root); the cases
# skip where that or the browser is missing. Its own main enters the namespace.
add_executable(transport_peer_browser_test ${CMAKE_CURRENT_LIST_DIR}/peer_browser_test.cpp)
target_link_libraries(transport_peer_browser_test PRIVATE tarno_transport GTest::gtest)
target_compile_definitions(transport_peer_browser_test PRIVATE
  TARNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(transport_peer_browser_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
