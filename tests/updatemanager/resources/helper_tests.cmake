# The installer's privileged-helper operations, against the real helper program and a scripted service.
target_sources(test_updatemanager PRIVATE ${CMAKE_CURRENT_LIST_DIR}/helper_test.cpp)
target_link_libraries(test_updatemanager PRIVATE channel_test_support)
add_dependencies(test_updatemanager install-helper)
target_compile_definitions(test_updatemanager PRIVATE
  HELPER_PROGRAM="$<TARGET_FILE:install-helper>"
  HELPER_PROGRAM_DIR="$<TARGET_FILE_DIR:install-helper>")
