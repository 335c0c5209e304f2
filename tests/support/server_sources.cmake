# The loopback HTTP(S) test server and the test certificates (made with the openssl command).
target_sources(test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TestHttpServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TestCertificates.cpp
)
target_link_libraries(test_support PUBLIC Poco::NetSSL Poco::Net Poco::Crypto Poco::Util Poco::Foundation)
