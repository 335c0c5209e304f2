#pragma once
// HttpResourceClient: one request to the resource server, its JSON answer read into a property
// tree. Runs on the thread that drives the update manager and blocks it until the answer is read
// or has failed.

#include "resources/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>

namespace Vandrel::UpdateManager {

class HttpResourceClient : public HttpClient {
public:
    // Limit on an answer, so that a faulty or hostile server cannot exhaust memory; real answers
    // stay far below it. Nesting is bounded by kMaxJsonDepth (JsonFile.h) for the parser's stack.
    static constexpr std::size_t kMaxAnswerSize = 16 * 1024 * 1024;

    // GETs `url` with `headers` and parses the whole body as JSON into `response`. True when the
    // body was read completely and parsed. After false, GetResult() tells a connection failure
    // (kResultConnectionFailed) from a refused request (kResultNone) and other failures. A body
    // longer than kMaxAnswerSize is not read on; one nested deeper than kMaxJsonDepth counts as
    // invalid JSON.
    bool Get(const std::string& url, boost::property_tree::ptree& response, const Headers& headers);
};

}  // namespace Vandrel::UpdateManager
