# HTTP client, resource-server protocol and product descriptions.
target_sources(updatemanager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/HttpClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpResourceClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ResponseReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProductDescription.cpp
)
target_link_libraries(updatemanager PUBLIC platform vandrel_tls Poco::NetSSL Poco::Net Poco::Foundation)
