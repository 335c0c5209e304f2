# The installer's operations that reach the privileged helper.
target_sources(updatemanager PRIVATE ${CMAKE_CURRENT_LIST_DIR}/InstallerHelper.cpp)
target_link_libraries(updatemanager PUBLIC interprocess platform)
# The install and uninstall jobs and the thread that runs them.
target_sources(updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/InstallThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallerJobs.cpp
)
target_sources(updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/InstallerVolumes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZipExtractor.cpp
)
target_link_libraries(updatemanager PUBLIC Poco::Zip)
