# Service management: administrator authorisation and the install of the privileged helper.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/service_description.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_management_linux.cpp
)
