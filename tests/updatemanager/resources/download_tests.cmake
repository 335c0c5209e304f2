target_sources(test_updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/installer_record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/downloader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trailing_checksum_test.cpp
)
