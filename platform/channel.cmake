# Message channel: dictionaries of string and data values to a named local service.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_socket_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_linux.cpp
)
