#pragma once
// HttpResourceClient: one request to the resource server, its JSON answer read into a property
// tree. Get blocks the thread that calls it until the answer is read or has failed: the connection
// set-up, the head and the body keep the client's TransferLimits, and the whole answer must arrive
// within ResourceAnswerTimeoutSetting() (an answer that trickles just above the speed floor would
// otherwise hold the caller for hours). Stop, from any thread, ends a Get within one wait slice.
//
// Threads: one thread calls Get; any thread may call Stop. The update manager runs its requests
// on a worker (ResourceRequest.h), so that the window's thread never waits for the server.

#include "ProcessSetting.h"
#include "resources/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace Vandrel::UpdateManager {

// How long one answer of the resource server may take, from the request to its last byte; the
// update manager's question as a whole (the keys document, its signature and the answers) is
// bounded by it too (ResourceRequest::Ask).
ProcessSetting<std::chrono::milliseconds>& ResourceAnswerTimeoutSetting();

class HttpResourceClient : public HttpClient {
public:
    // Limit on an answer, so that a faulty or hostile server cannot exhaust memory; real answers
    // stay far below it. Nesting is bounded by kMaxJsonDepth (JsonFile.h) for the parser's stack.
    static constexpr std::size_t kMaxAnswerSize = 16 * 1024 * 1024;

    HttpResourceClient();

    // GETs `url` with `headers` and parses the whole body as JSON into `response`. True when the
    // body was read completely and parsed. After false, GetResult() tells a connection failure
    // (kResultConnectionFailed) from a refused request (kResultNone) and other failures, and
    // WasStopped() whether a Stop ended it. A body longer than kMaxAnswerSize is not read on; one
    // nested deeper than kMaxJsonDepth counts as invalid JSON; one still arriving when the answer's
    // time is up is interrupted.
    bool Get(const std::string& url, boost::property_tree::ptree& response, const Headers& headers);

    // Any thread: ends the current Get (and refuses the following ones) within one wait slice.
    void Stop();
    bool WasStopped() const { return mStopped.load(); }
    // The flag that Stop sets, for a client that must end with this one.
    const std::atomic<bool>* StopFlag() const { return &mStopped; }

private:
    std::atomic<bool> mStopped{false};
};

}  // namespace Vandrel::UpdateManager
