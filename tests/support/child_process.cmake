# Running programs of the build from a test (servers, the application).
target_sources(test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp)
