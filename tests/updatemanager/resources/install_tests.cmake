# The install thread and the install jobs, end to end through the stand-in system tools and the
# helper program. The thread's tests also run in the ThreadSanitizer build (label "tsan").
add_executable(test_install
  ${CMAKE_CURRENT_LIST_DIR}/install_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installer_jobs_test.cpp
)
target_link_libraries(test_install PRIVATE updatemanager system_tools_core install_helper_core
  channel_test_support test_support GTest::gtest_main)
add_dependencies(test_install install-helper system-tools)
target_compile_definitions(test_install PRIVATE
  HELPER_PROGRAM="$<TARGET_FILE:install-helper>"
  SYSTEM_TOOLS_DIR="${SYSTEM_TOOLS_OUTPUT_DIR}")
gtest_discover_tests(test_install DISCOVERY_TIMEOUT 60 TEST_FILTER "InstallThreadTest.*" PROPERTIES LABELS tsan)
gtest_discover_tests(test_install DISCOVERY_TIMEOUT 60 TEST_FILTER "-InstallThreadTest.*")
