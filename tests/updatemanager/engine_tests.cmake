# The update manager run for real against the loopback test server, with real downloads, the
# install thread and zip extraction (archives built with the stand-in tools' zip writer).
target_sources(test_updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager/ManagerTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager/update_cycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager/orchestration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager/aliases_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager/scanner_file_update_test.cpp
)
target_link_libraries(test_updatemanager PRIVATE system_tools_core)
