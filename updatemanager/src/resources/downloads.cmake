target_sources(updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Downloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrailingChecksum.cpp
)
target_include_directories(updatemanager PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(updatemanager PUBLIC Poco::Foundation)
