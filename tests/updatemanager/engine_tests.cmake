# The update manager run for real against the loopback test server.
target_sources(test_updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager/ManagerTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager/update_cycle_test.cpp
)
