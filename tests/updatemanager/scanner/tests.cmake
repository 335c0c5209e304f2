target_sources(test_updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/version_finder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scanner_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scanner_input_test.cpp
)
target_compile_definitions(test_updatemanager PRIVATE
  SCANNER_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data"
  # Definition files that once crashed or hung the scanner; each must now load and scan without harm.
  SCANNER_REGRESSION_DIR="${CMAKE_CURRENT_LIST_DIR}/regressions")
