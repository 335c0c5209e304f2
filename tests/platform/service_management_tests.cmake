# Service management tests: authorisation without any prompt, the service description, install failures.
list(APPEND PLATFORM_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_management_test.cpp)
