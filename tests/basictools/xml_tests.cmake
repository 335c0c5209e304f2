target_sources(test_basictools PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plist_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml_tools_test.cpp
)
# Inputs that once crashed or hung the property-list reader; each must now read without harm.
target_compile_definitions(test_basictools PRIVATE
  PLIST_REGRESSION_DIR="${CMAKE_CURRENT_LIST_DIR}/plist_regressions")
