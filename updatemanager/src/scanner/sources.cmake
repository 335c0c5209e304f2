# Product discovery: the scanner definition file and the version finders.
target_sources(updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VersionFinder.cpp
)
