# The system-version piece: which operating-system version the program runs on.
list(APPEND PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_version_linux.cpp)
