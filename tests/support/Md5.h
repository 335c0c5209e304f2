#pragma once
// The MD5 of a text in lower-case hex, computed independently of the code under test's file reading.

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <string>

namespace Vandrel::TestSupport {

inline std::string Md5(const std::string& content)
{
    Poco::MD5Engine md5;
    md5.update(content);
    return Poco::DigestEngine::digestToHex(md5.digest());
}

}  // namespace Vandrel::TestSupport
