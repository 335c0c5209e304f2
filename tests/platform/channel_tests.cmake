# Message channel tests, and the channel fixtures that the helper's tests elsewhere share:
# a scripted fake service and a runner for the install-helper program.
add_library(channel_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FakeService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HelperProcess.cpp
)
target_include_directories(channel_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(channel_test_support PUBLIC platform test_support)

list(APPEND PLATFORM_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/FakeService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HelperProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_message_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
)
