#include "HttpClient.h"

#include "logger/LogCategories.h"
#include "stlutils.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include <cctype>
#include <limits>
#include <sstream>

namespace Vandrel::UpdateManager {

namespace {

const char* const kRequestUri = "Request URI: ";
const char* const kAuthenticateWith = "Authenticate with ";
const char* const kResponseHeader = "Response Header: ";
const char* const kBadContentRange = "Bad response header: Content-Range: ";
const char* const kErrorConnecting = "Error connecting to ";
const char* const kRedirectRefused = "Redirect not followed: ";

const std::string kHttpsPrefix = "https://";
const std::string kHttpPrefix = "http://";
const long kInitialTimeoutSeconds = 10;

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

std::string WithScheme(const std::string& url)
{
    if (StartsWithNoCase(url, kHttpsPrefix) || StartsWithNoCase(url, kHttpPrefix))
        return url;
    return kHttpPrefix + url;
}

std::string WithoutUserInfo(Poco::URI uri)
{
    uri.setUserInfo("");
    return uri.toString();
}

// Path and query for the request line, percent-encoded once, with ";" and "," reserved. The path
// is taken decoded and encoded here; the query is already encoded, so its "%" signs stay.
std::string RequestTarget(const Poco::URI& uri)
{
    const std::string reserved = ";,?#";
    std::string target;
    Poco::URI::encode(uri.getPath(), reserved, target);
    if (target.empty())
        target = "/";
    const std::string& query = uri.getRawQuery();
    if (!query.empty()) {
        target += '?';
        for (const char c : query) {
            if (c == '%')
                target += c;
            else
                Poco::URI::encode(std::string(1, c), reserved, target);
        }
    }
    return target;
}

// ".ext" of a file name: from its last "." to the end; "" without a dot. A name that could
// change the folder of a file built from it (a separator or a control character) gives "".
std::string ExtensionOfName(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    const std::string extension = name.substr(dot);
    for (const char c : extension) {
        if (c == '/' || c == '\\' || std::iscntrl(static_cast<unsigned char>(c)))
            return {};
    }
    return extension;
}

std::string ExtensionFromPath(const Poco::URI& uri)
{
    const std::string& path = uri.getPath();
    const std::size_t slash = path.rfind('/');
    return ExtensionOfName(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The extension of the file name in a Content-Disposition value: the value is split at every ";"
// and every space, and the first piece that starts with "filename=" names the file.
std::string ExtensionFromDisposition(const std::string& value)
{
    const std::string key = "filename=";
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = value.find_first_of("; ", start);
        const std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.compare(0, key.size(), key) == 0) {
            std::string name = piece.substr(key.size());
            const std::size_t first = name.find_first_not_of('"');
            const std::size_t last = name.find_last_not_of('"');
            name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
            return ExtensionOfName(name);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

bool SameOrigin(const Poco::URI& a, const Poco::URI& b)
{
    return a.getScheme() == b.getScheme() && a.getHost() == b.getHost() && a.getPort() == b.getPort();
}

bool IsCredentialHeader(const std::string& name)
{
    return Poco::icompare(name, "Authorization") == 0 || Poco::icompare(name, "Proxy-Authorization") == 0 ||
           Poco::icompare(name, "Cookie") == 0;
}

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An unsigned decimal number of one or more digits that fits a signed 64-bit value.
bool ParseLength(const std::string& text, std::int64_t& value)
{
    std::uint64_t result = 0;
    if (!stlutils::ParseDecimal(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), result))
        return false;
    value = static_cast<std::int64_t>(result);
    return true;
}

std::string ExceptionMessage(const std::exception& e)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

// Whether the peer ended the connection while the body of the current response still expected
// bytes. Poco's chunked stream reports a body cut inside a chunk as a plain end of stream (a cut
// exactly between two chunks still looks like the end: the next size line is read another way).
class PeerEndRecord {
public:
    virtual ~PeerEndRecord() = default;
    bool PeerEndedInBody() const { return mPeerEnded; }

protected:
    bool mPeerEnded = false;
};

// A session (plain or HTTPS) that keeps a PeerEndRecord: every body read of Poco's streams goes
// through read(), and a read that asked for bytes and got none means the peer closed.
template <class Session>
class RecordingSession : public Session, public PeerEndRecord {
public:
    using Session::Session;

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override
    {
        mPeerEnded = false;
        return Session::sendRequest(request);
    }

protected:
    int read(char* buffer, std::streamsize length) override
    {
        const int count = Session::read(buffer, length);
        if (count == 0 && length > 0)
            mPeerEnded = true;
        return count;
    }
};

} // namespace

std::string WithoutUserInfo(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::size_t at = url.substr(start, end == std::string::npos ? std::string::npos : end - start).rfind('@');
    return at == std::string::npos ? url : url.substr(0, start) + url.substr(start + at + 1);
}

std::unique_ptr<Poco::Net::HTTPClientSession> GetClientSession(bool secure, const std::string& host,
                                                               unsigned short port)
{
    if (secure)
        return std::make_unique<RecordingSession<Poco::Net::HTTPSClientSession>>(host, port);
    return std::make_unique<RecordingSession<Poco::Net::HTTPClientSession>>(host, port);
}

HttpClient::HttpClient() : mSession(GetClientSession(false, "", 0))
{
    mSession->setTimeout(Poco::Timespan(kInitialTimeoutSeconds, 0));
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    mStartingOffset = offset;
    return *this;
}

void HttpClient::BeginTransfer()
{
    // A response whose body was not read to its end leaves its connection unusable: close it.
    if (mResponseStream)
        AbandonResponse();
    mResult = kResultNone;
    mProgress = 0.0;
    mBytesRead = 0;
    mSetupSucceeded = false;
    mStatus = 0;
    mContentLength = -1;
    mChunked = false;
    mFileExtension.clear();
}

void HttpClient::Setup(const std::string& url, const Headers& headers)
{
    BeginTransfer();
    Poco::URI uri(WithScheme(url));
    const Poco::URI origin = uri;
    try {
        for (int redirects = 0;; ++redirects) {
            SendRequest(uri, headers, origin);
            if (mResponseStream->fail() || mResponseStream->bad()) {
                mResponseStream = nullptr;
                mSession->reset();
                mResult = kResultConnectionFailed;
                return;
            }
            if (!IsRedirect(mStatus) || !mResponse.has("Location"))
                break;
            if (!FollowRedirect(uri, redirects))
                return;
        }
        AcceptResponse();
    } catch (const std::exception& e) {
        Log(LogCategory::kWeb, error, kErrorConnecting, WithoutUserInfo(url), ": ", ExceptionMessage(e));
        mSetupSucceeded = false;
        mResponseStream = nullptr;
        mSession->reset();
        mResult = kResultConnectionFailed;
    }
}

void HttpClient::SendRequest(const Poco::URI& uri, const Headers& headers, const Poco::URI& origin)
{
    Log(LogCategory::kWeb, debug, kRequestUri, WithoutUserInfo(uri));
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

    mSession->sendRequest(request);
    mResponse = Poco::Net::HTTPResponse();
    mResponseStream = &mSession->receiveResponse(mResponse);
    mStatus = mResponse.getStatus();
}

// Moves `uri` to the Location of the current response. False (with a log line and the request
// refused) when the hop limit is reached or the target is not http(s), or https would become http.
bool HttpClient::FollowRedirect(Poco::URI& uri, int redirects)
{
    Poco::URI next(uri);
    next.resolve(mResponse.get("Location"));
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

void HttpClient::AcceptResponse()
{
    if (CSingleton<CLog>::getInstance().isLevelEnabled(LogCategory::kWeb, debug)) {
        std::ostringstream head;
        mResponse.write(head);
        Log(LogCategory::kWeb, debug, kResponseHeader, head.str());
    }
    mContentLength = mResponse.getContentLength64();
    mChunked = mResponse.getChunkedTransferEncoding();
    // Poco reads "-5" as a length and then serves an empty body; refuse it like a non-number.
    if (mContentLength < 0 && mResponse.hasContentLength() && !mChunked)
        throw Poco::Net::MessageException("Invalid Content-Length", mResponse.get("Content-Length"));
    mSetupSucceeded = mStatus == 200 || mStatus == 201 || mStatus == 202 || mStatus == 206;
    if (mStatus == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE) {
        ReadUnsatisfiableRange();
        mSession->reset();  // the 416 body is never read
    }
    if (mResponse.has("Content-Disposition")) {
        const std::string extension = ExtensionFromDisposition(mResponse.get("Content-Disposition"));
        if (!extension.empty())
            mFileExtension = extension;
    }
    UpdateProgress();
    if (!mSetupSucceeded)
        AbandonResponse();
}

// A 416 answer: the total size after the last "/" of Content-Range tells whether the resource
// ends exactly at the starting offset (nothing left to read: success). A missing header throws.
void HttpClient::ReadUnsatisfiableRange()
{
    const std::string& range = mResponse.get("Content-Range");
    const std::size_t slash = range.rfind('/');
    if (slash == std::string::npos)
        return;
    std::int64_t total = 0;
    if (!ParseLength(range.substr(slash + 1), total)) {
        Log(LogCategory::kWeb, error, kBadContentRange, range);
        mResult = kResultError;
        return;
    }
    mContentLength = total - mStartingOffset;
    mSetupSucceeded = mContentLength == 0;
}

void HttpClient::UseSession(bool secure, const std::string& host, unsigned short port)
{
    if (secure == mSessionSecure && host == mSession->getHost() && port == mSession->getPort())
        return;
    mSession = GetClientSession(secure, host, port);
    mSessionSecure = secure;
}

bool HttpClient::HasBytesToRead()
{
    if (!mResponseStream)
        return false;
    const std::int64_t length = mContentLength;
    if (length >= 0 && mBytesRead >= length) {
        FinishBody(kResultComplete, false);
        return false;
    }
    if (mResponseStream->eof() && !mResponseStream->bad()) {
        // An announced length that was not reached, or a chunk cut short, means the peer closed
        // early. Otherwise the end of the stream is the end of the body; unless chunked, the
        // connection is spent.
        const auto* record = dynamic_cast<const PeerEndRecord*>(mSession.get());
        if (length >= 0 || (mChunked && record && record->PeerEndedInBody()))
            FinishBody(kResultInterrupted, true);
        else
            FinishBody(kResultComplete, !mChunked);
        return false;
    }
    if (mResponseStream->good())
        return true;
    const bool beforeEnd = length < 0 || mPosition < mStartingOffset + length;
    FinishBody(beforeEnd ? kResultInterrupted : kResultError, true);
    return false;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (!mResponseStream)
        return 0;
    mResponseStream->read(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
    const std::int64_t count = mResponseStream->gcount();
    if (count > 0) {
        out.write(mBuffer.data(), static_cast<std::streamsize>(count));
        mPosition = out.fail() ? -1 : static_cast<std::int64_t>(out.tellp());
        UpdateProgress();
        mBytesRead += count;
    }
    if (mResponseStream->bad())
        mSession->reset();
    return count;
}

void HttpClient::FinishBody(Result result, bool closeConnection)
{
    mResult = result;
    mResponseStream = nullptr;
    if (closeConnection)
        mSession->reset();
}

void HttpClient::AbandonResponse()
{
    mResponseStream = nullptr;
    mSession->reset();
}

// Position over total length; 0 while the total is unknown (no Content-Length) or zero.
void HttpClient::UpdateProgress()
{
    const std::int64_t length = mContentLength;
    const std::int64_t total = mStartingOffset + length;
    mProgress = length >= 0 && total > 0 ? static_cast<double>(mPosition) / static_cast<double>(total) : 0.0;
}

} // namespace Vandrel::UpdateManager
