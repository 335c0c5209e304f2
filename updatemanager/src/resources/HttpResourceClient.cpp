/*
 * Fetches one JSON answer over the HttpClient transfer and parses it. The constructor makes the
 * client's own stop flag its cancel flag. Stop sets that flag and then interrupts the connection.
 * Get runs Setup and the read loop itself, gathering the body in memory under a size cap and an
 * answer deadline, then parses it. Every failure is logged in the "web" category, and a body that
 * does not parse is dumped only at debug level.
 */
#include "resources/HttpResourceClient.h"

#include "JsonFile.h"

#include "logger/LogCategories.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Vandrel::UpdateManager {

namespace {

// kResultError and kResultNone fall to the default message, so a refused request and an oversized
// body both read "Unknown error".
const char* FailureMessage(HttpClient::Result result)
{
    switch (result) {
    case HttpClient::kResultInterrupted:
        return "Failed to get resources, connection interrupted.";
    case HttpClient::kResultConnectionFailed:
        return "Failed to get resources, connection failed.";
    default:
        return "Failed to get resources. Unknown error.";
    }
}

// With "web" at debug level, writes the body that did not parse and stops the logger's worker,
// which first writes out every queued line.
void DumpUnreadableBody(CLog& log, const std::string& body)
{
    if (!log.isLevelEnabled(LogCategory::kWeb, debug))
        return;
    Log(LogCategory::kWeb, debug, "Received:\n", body);
    log.StopWorkingThread();
}

}  // namespace

ProcessSetting<std::chrono::milliseconds>& ResourceAnswerTimeoutSetting()
{
    // A function-local static, built once on the first call with a two-minute default; later
    // changes through the setting are seen by every Get that starts afterwards.
    static ProcessSetting<std::chrono::milliseconds> setting(std::chrono::minutes(2));
    return setting;
}

HttpResourceClient::HttpResourceClient()
{
    // The flag is a member of this same object, so it outlives the client as SetCancelFlag
    // requires.
    SetCancelFlag(&mStopped);
}

void HttpResourceClient::Stop()
{
    mStopped.store(true);
    // The flag is set before Interrupt, so the read that Interrupt unblocks sees it and ends the
    // transfer instead of reconnecting.
    Interrupt();
}

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& response, const Headers& headers)
{
    // The deadline is taken before Setup, so connecting and the head count against the same answer
    // time as the body.
    const auto deadline = std::chrono::steady_clock::now() + ResourceAnswerTimeoutSetting().Get();
    Setup(url, headers);
    if (!HasSetupSucceeded())
        return false;
    CLog& log = CSingleton<CLog>::getInstance();
    std::stringstream body;
    std::size_t size = 0;
    while (HasBytesToRead()) {
        // The cap is checked only after each Read, so up to kBufferSize (128 KiB) beyond
        // kMaxAnswerSize may already sit in `body` when it is abandoned.
        size += static_cast<std::size_t>(Read(body));
        if (size > kMaxAnswerSize) {
            Log(LogCategory::kWeb, error, "Failed to get resources, answer larger than ", kMaxAnswerSize, " bytes.");
            Abandon(kResultError);
            return false;
        }
        // Testing HasBytesToRead again lets a body whose last bytes arrived after the deadline
        // still finish as complete.
        if (std::chrono::steady_clock::now() > deadline && HasBytesToRead()) {
            Log(LogCategory::kWeb, error, "Failed to get resources, answer not complete after ",
                ResourceAnswerTimeoutSetting().Get().count(), " ms.");
            Abandon(kResultInterrupted);
            return false;
        }
    }
    // Checked before the result, so a stopped request is logged at info level whatever result the
    // interruption left.
    if (mStopped.load()) {
        Log(LogCategory::kWeb, info, "Request for resources stopped.");
        return false;
    }
    if (GetResult() != kResultComplete) {
        Log(LogCategory::kWeb, error, FailureMessage(GetResult()));
        return false;
    }
    try {
        ReadJsonText(body.str(), response);
        return true;
    } catch (const boost::property_tree::json_parser_error& e) {
        Log(LogCategory::kWeb, error, "Invalid json format Response: ", e.what());
    } catch (const std::exception&) {
        Log(LogCategory::kWeb, error, "Fatal error reading json response.");
    }
    DumpUnreadableBody(log, body.str());
    return false;
}

}  // namespace Vandrel::UpdateManager
