# XML reading (RapidXML, header-only) and the property-list reader.
find_path(RAPIDXML_INCLUDE_DIR rapidxml/rapidxml.hpp REQUIRED)
target_include_directories(basictools PUBLIC ${RAPIDXML_INCLUDE_DIR})
target_sources(basictools PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/xml_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlistReader.cpp
)
