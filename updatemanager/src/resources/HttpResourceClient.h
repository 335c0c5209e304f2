#pragma once
// HttpResourceClient: one request to the resource server, its JSON answer read into a property
// tree. Runs on the thread that drives the update manager and blocks it until the answer is read
// or has failed.

#include "HttpClient.h"

#include <boost/property_tree/ptree.hpp>

namespace Vandrel::UpdateManager {

class HttpResourceClient : public HttpClient {
public:
    // GETs `url` with `headers` and parses the whole body as JSON into `response`. True when the
    // body was read completely and parsed. After false, GetResult() tells a connection failure
    // (kResultConnectionFailed) from a refused request (kResultNone) and other failures.
    bool Get(const std::string& url, boost::property_tree::ptree& response, const Headers& headers);
};

} // namespace Vandrel::UpdateManager
