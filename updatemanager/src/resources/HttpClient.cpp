#include "resources/HttpClient.h"

#include "ReleaseSignature.h"
#include "logger/LogCategories.h"
#include "resources/HttpUrlsAndHeaders.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace Vandrel::UpdateManager {

namespace {

const char* const kRequestUri = "Request URI: ";
const char* const kAuthenticateWith = "Authenticate with ";
const char* const kResponseHeader = "Response Header: ";
const char* const kBadContentRange = "Bad response header: Content-Range: ";
const char* const kErrorConnecting = "Error connecting to ";
const char* const kRequestStopped = "Request stopped: ";
const char* const kRedirectRefused = "Redirect not followed: ";

const long kInitialTimeoutSeconds = 10;

std::string ExceptionMessage(const std::exception& e)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

}  // namespace

ProcessSetting<TransferLimits>& TransferLimitsSetting()
{
    static ProcessSetting<TransferLimits> setting;
    return setting;
}

HttpClient::HttpClient()
    : mSession(GetClientSession(false, "", 0)), mReader(kBufferSize), mLimits(TransferLimitsSetting().Get())
{
    mSession->setTimeout(Poco::Timespan(kInitialTimeoutSeconds, 0));
    mWire = dynamic_cast<SessionWire*>(mSession.get());
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    mStartingOffset = offset;
    return *this;
}

void HttpClient::BeginTransfer()
{
    // A connection that a stop shut down cannot carry another request.
    if (mWire->TakeInterrupted())
        CloseConnection();
    // A response whose body was not read to its end leaves its connection unusable: close it.
    if (mInBody)
        AbandonResponse();
    mReader.Reset();
    mResult = kResultNone;
    mProgress = 0.0;
    mBytesRead = 0;
    mSetupSucceeded = false;
    mStatus = 0;
    mContentLength = -1;
    mTotalLength = -1;
    mFileExtension.clear();
}

void HttpClient::Setup(const std::string& url, const Headers& headers)
{
    BeginTransfer();
    Poco::URI uri(WithHttpScheme(url, SchemeTest::kHttpOrHttps));
    const Poco::URI origin = uri;
    // One deadline for the head of the request and of every redirect it leads to: hops that each
    // answer just in time must not stretch the wait.
    auto headDeadline = std::chrono::steady_clock::now() + mLimits.headTimeout;
    if (mDeadline)
        headDeadline = std::min(headDeadline, *mDeadline);
    try {
        for (int redirects = 0;; ++redirects) {
            SendRequest(uri, headers, origin, headDeadline);
            if (!IsRedirect(mStatus) || !mResponse.has("Location"))
                break;
            if (!FollowRedirect(uri, redirects))
                return;
        }
        AcceptResponse();
    } catch (const std::exception& e) {
        // A stop cuts the connect or the wait for the head short: that is no fault of the server.
        if (mCancel && mCancel->load())
            Log(LogCategory::kWeb, info, kRequestStopped, WithoutUserInfo(url), ": ", ExceptionMessage(e));
        else
            Log(LogCategory::kWeb, error, kErrorConnecting, WithoutUserInfo(url), ": ", ExceptionMessage(e));
        mSetupSucceeded = false;
        mInBody = false;
        CloseConnection();
        mResult = kResultConnectionFailed;
    }
}

void HttpClient::SendRequest(const Poco::URI& uri, const Headers& headers, const Poco::URI& origin,
                             std::chrono::steady_clock::time_point headDeadline)
{
    Log(LogCategory::kWeb, debug, kRequestUri, WithoutUserInfo(uri));
    // Without a maker's key nothing vouches for what plain http brings: it is used only on this machine.
    if (uri.getScheme() != "https" && !IsLoopbackHost(uri.getHost()) && Signing::TrustedKeysSetting().Get().empty()) {
        Log(LogCategory::kWeb, error, "Refused plain http to ", WithoutUserInfo(uri),
            ": without a trusted release key only https, or http to this machine, is used");
        throw Poco::Net::NotAuthenticatedException("plain http to another machine without a trusted release key");
    }
    mFileExtension = ExtensionFromPath(uri);
    UseSession(uri.getScheme() == "https", uri.getHost(), uri.getPort());

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, RequestTarget(uri),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    const bool sameOrigin = SameOrigin(uri, origin);
    const Poco::URI& credentials = uri.getUserInfo().empty() && sameOrigin ? origin : uri;
    if (!credentials.getUserInfo().empty()) {
        std::string user;
        std::string password;
        Poco::Net::HTTPCredentials::extractCredentials(credentials, user, password);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        Log(LogCategory::kWeb, debug, kAuthenticateWith, user);
    }
    for (const auto& [name, value] : headers) {
        if (sameOrigin || !IsCredentialHeader(name))
            request.set(name, value);
    }
    if (mStartingOffset > 0)
        request.set("Range", "bytes=" + std::to_string(mStartingOffset.load()) + "-");

    mReader.Reset();
    // Connecting (when the session has no open connection) waits in slices too.
    TransferLimits connect = mLimits;
    if (mDeadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*mDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw Poco::TimeoutException("no time is left for the request");
        connect.connectTimeout = std::min(connect.connectTimeout, left);
    }
    mWire->SetConnectLimits(mCancel, connect);
    mSession->sendRequest(request).flush();
    // The head is read here rather than by the session, so that its wait has an overall deadline
    // and a cancel, and so that the body is read with the framing checks of ResponseReader.
    mReader.ReadHead(*mWire, mResponse, mCancel, mLimits, headDeadline);
    mStatus = mResponse.getStatus();
}

// Moves `uri` to the Location of the current response. False (with a log line and the request
// refused) when the hop limit is reached or the target is not http(s), or https would become http.
bool HttpClient::FollowRedirect(Poco::URI& uri, int redirects)
{
    const Poco::URI next = RedirectTarget(uri, mResponse.get("Location"));
    AbandonResponse();  // a redirect's own body is never the resource
    const std::string& scheme = next.getScheme();
    const char* reason = nullptr;
    if (redirects >= kMaxRedirects)
        reason = "too many redirects, last to ";
    else if (scheme != "http" && scheme != "https")
        reason = "unsupported scheme in ";
    else if (uri.getScheme() == "https" && scheme == "http")
        reason = "https must not become http: ";
    if (reason) {
        Log(LogCategory::kWeb, error, kRedirectRefused, reason, WithoutUserInfo(next));
        return false;
    }
    uri = next;
    return true;
}

// The body length that the head announces: -1 without Content-Length (or when chunked framing,
// which takes precedence, is used). Throws on a malformed length, on two lengths that differ, and
// on a length that, added to the starting offset, would not fit a signed 64-bit value.
std::int64_t HttpClient::AnnouncedLength() const
{
    if (mResponse.getChunkedTransferEncoding() || !mResponse.hasContentLength())
        return -1;
    const std::int64_t length = ContentLengthOf(mResponse);
    if (length > std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(mStartingOffset, 0))
        throw Poco::Net::MessageException("Content-Length too large", mResponse.get("Content-Length"));
    return length;
}

void HttpClient::AcceptResponse()
{
    if (CSingleton<CLog>::getInstance().isLevelEnabled(LogCategory::kWeb, debug)) {
        std::ostringstream head;
        mResponse.write(head);
        Log(LogCategory::kWeb, debug, kResponseHeader, head.str());
    }
    mContentLength = AnnouncedLength();
    mTotalLength = mContentLength < 0 ? -1 : mStartingOffset + mContentLength;
    mSetupSucceeded = mStatus == 200 || mStatus == 201 || mStatus == 202 || mStatus == 206;
    if (mStatus == 206)
        mSetupSucceeded = AcceptPartialContent();
    if (mStatus == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        ReadUnsatisfiableRange();
    if (mResponse.has("Content-Disposition")) {
        const std::string extension = ExtensionFromDisposition(mResponse.get("Content-Disposition"));
        if (!extension.empty())
            mFileExtension = extension;
    }
    UpdateProgress();
    if (!mSetupSucceeded) {
        AbandonResponse();  // a refused answer's body is never read
        return;
    }
    using Framing = ResponseReader::Framing;
    const Framing framing = mResponse.getChunkedTransferEncoding() ? Framing::kChunked
                            : mContentLength >= 0                  ? Framing::kLength
                            : mStatus == 416                       ? Framing::kNone
                                                                   : Framing::kUntilClose;
    mReader.BeginBody(framing, mContentLength, mLimits);
    mInBody = true;
}

// A 206 answer is the resource from the requested offset on: its Content-Range must read
// "bytes first-last/total" (total may be "*") with first at the starting offset, last below the
// total and, when a length is announced, last - first + 1 bytes. The resource's total then comes
// from Content-Range. Anything else is not appended anywhere (error line, kResultError).
bool HttpClient::AcceptPartialContent()
{
    const std::string value = mResponse.get("Content-Range", "");
    ContentRange range;
    const bool consistent = ParseContentRange(value, range) && range.first == mStartingOffset &&
                            range.last >= range.first && (range.total < 0 || range.last < range.total) &&
                            (mContentLength < 0 || mContentLength == range.last - range.first + 1);
    if (!consistent) {
        Log(LogCategory::kWeb, error, kBadContentRange, value, " (requested from ", mStartingOffset.load(), ")");
        mResult = kResultError;
        return false;
    }
    mTotalLength = range.total;
    return true;
}

// A 416 answer: the total size after the last "/" of Content-Range tells whether the resource
// ends exactly at the starting offset (nothing left to read: success). A missing header throws.
void HttpClient::ReadUnsatisfiableRange()
{
    CloseConnection();  // the 416 body is never read
    const std::string& range = mResponse.get("Content-Range");
    std::int64_t total = 0;
    switch (ParseUnsatisfiedRange(range, total)) {
    case RangeTotal::kAbsent:
        return;
    case RangeTotal::kInvalid:
        Log(LogCategory::kWeb, error, kBadContentRange, range);
        mResult = kResultError;
        return;
    case RangeTotal::kFound:
        break;
    }
    mContentLength = total - mStartingOffset;
    mTotalLength = total;
    mSetupSucceeded = mContentLength == 0;
}

std::string HttpClient::GetValidator() const
{
    // A weak ETag ("W/...") cannot be used in If-Range.
    const std::string etag = mResponse.get("ETag", "");
    if (!etag.empty() && etag.compare(0, 2, "W/") != 0)
        return etag;
    return mResponse.get("Last-Modified", "");
}

void HttpClient::UseSession(bool secure, const std::string& host, unsigned short port)
{
    if (secure == mSessionSecure && host == mSession->getHost() && port == mSession->getPort())
        return;
    std::unique_ptr<Poco::Net::HTTPClientSession> session = GetClientSession(secure, host, port);
    std::lock_guard<std::mutex> lock(mSessionMutex);
    mSession = std::move(session);
    mWire = dynamic_cast<SessionWire*>(mSession.get());
    mSessionSecure = secure;
}

bool HttpClient::HasBytesToRead()
{
    if (!mInBody)
        return false;
    if (mReader.Complete()) {
        FinishBody(kResultComplete, !mResponse.getKeepAlive() || mReader.HasLeftover());
        return false;
    }
    if (mDeadline && std::chrono::steady_clock::now() >= *mDeadline) {
        Log(LogCategory::kWeb, warning, "Transfer ended: its time was up");
        FinishBody(kResultInterrupted, true);
        return false;
    }
    return true;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (!mInBody)
        return 0;
    const char* data = nullptr;
    std::size_t size = 0;
    ResponseReader::Step step = ResponseReader::Step::kBroken;
    try {
        step = mReader.Next(*mWire, mCancel, data, size);
    } catch (const std::exception& e) {
        Log(LogCategory::kWeb, warning, "Transfer broken: ", ExceptionMessage(e));
    }
    switch (step) {
    case ResponseReader::Step::kData:
        out.write(data, static_cast<std::streamsize>(size));
        mPosition = out.fail() ? -1 : static_cast<std::int64_t>(out.tellp());
        mBytesRead += static_cast<std::int64_t>(size);
        UpdateProgress();
        return static_cast<std::int64_t>(size);
    case ResponseReader::Step::kWaiting:
        return 0;
    case ResponseReader::Step::kEnd:
        FinishBody(kResultComplete, !mResponse.getKeepAlive() || mReader.HasLeftover() ||
                                        (mContentLength < 0 && !mResponse.getChunkedTransferEncoding()));
        return 0;
    case ResponseReader::Step::kTooSlow:
        Log(LogCategory::kWeb, warning, "Transfer too slow: under ", mLimits.lowSpeedBytesPerSecond,
            " bytes per second for ", mLimits.lowSpeedTime.count(), " ms");
        break;
    case ResponseReader::Step::kCancelled:
    case ResponseReader::Step::kBroken:
        break;
    }
    const std::int64_t length = mContentLength;
    const bool beforeEnd = length < 0 || mBytesRead < length;
    FinishBody(beforeEnd ? kResultInterrupted : kResultError, true);
    return 0;
}

void HttpClient::FinishBody(Result result, bool closeConnection)
{
    mResult = result;
    mInBody = false;
    if (closeConnection)
        CloseConnection();
}

void HttpClient::AbandonResponse()
{
    mInBody = false;
    CloseConnection();
}

void HttpClient::CloseConnection()
{
    mSession->reset();
    mWire->ForgetConnection();
}

void HttpClient::Interrupt()
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    mWire->InterruptConnection();
}

void HttpClient::Abandon(Result result)
{
    FinishBody(result, true);
}

// Position over total length; 0 while the total is unknown (no Content-Length) or zero.
void HttpClient::UpdateProgress()
{
    const std::int64_t total = mTotalLength;
    mProgress = total > 0 ? static_cast<double>(mPosition) / static_cast<double>(total) : 0.0;
}

}  // namespace Vandrel::UpdateManager
