# The install thread and the install jobs, end to end through the system-tool stand-ins and the
# helper channel. The thread's tests also run in the ThreadSanitizer build (label "tsan").
add_executable(test_install
  ${CMAKE_CURRENT_LIST_DIR}/install_thread_test.cpp
)
target_link_libraries(test_install PRIVATE updatemanager channel_test_support test_support GTest::gtest_main)
gtest_discover_tests(test_install DISCOVERY_TIMEOUT 60 TEST_FILTER "InstallThreadTest.*" PROPERTIES LABELS tsan)
gtest_discover_tests(test_install DISCOVERY_TIMEOUT 60 TEST_FILTER "-InstallThreadTest.*")
