# The async runtime primitives: tasks, timers, channels, select and the locks.
target_sources(tarno_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wait.cpp
)
target_link_libraries(tarno_base PUBLIC Boost::headers)

tarno_test(async_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
  LIBS tarno_base)
