target_sources(test_updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource_client_test.cpp
)
