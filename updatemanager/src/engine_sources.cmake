# The update manager itself: lifecycle and table, update cycle, download and install orchestration.
target_sources(updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateCycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadOrchestration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StateMachine.cpp
)
