#pragma once
// HttpClient: fetches one URL at a time with a GET request over HTTP or HTTPS and hands the body,
// chunk by chunk, to an output stream of the caller.
//
// One transfer: optionally StartingAt(offset) (adds "Range: bytes=offset-"); Setup(url, headers)
// sends the request and reads the response head, following redirects; if HasSetupSucceeded(),
// call Read(out) while HasBytesToRead(); then GetResult() is final. A Read waits at most one short
// slice and returns what arrived (possibly nothing); the connection set-up (TCP connect and TLS
// handshake) and the head (one deadline for the request and all its redirects) have overall
// deadlines and a body below a speed floor for a set time ends interrupted (TransferLimits). A cancel flag, set from any thread, ends a Setup (connecting or
// waiting for the head) or a body within one slice; only name resolution is not cut short. A
// client may run any number of transfers in turn and keeps its session (connection) while scheme,
// host and port stay the same. User information in the URL becomes basic credentials; it never
// appears in a log line.
//
// Threads: one thread drives a client (Setup, HasBytesToRead, Read). Progress, position, total
// length and starting offset are atomics that any thread may read through the getters; any thread
// may call Interrupt. The client owns its session; the response stream belongs to the session.
// A write to a connection that is gone raises SIGPIPE: the process is expected to ignore it.

#include "ProcessSetting.h"
#include "resources/ClientSession.h"
#include "resources/ResponseReader.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace Vandrel::UpdateManager {

// The limits that every new HttpClient starts with (the downloaders' and the resource requests');
// SetLimits changes those of one client.
ProcessSetting<TransferLimits>& TransferLimitsSetting();

class HttpClient {
public:
    using Headers = std::map<std::string, std::string>;

    enum Result {
        kResultNone = 0,              // no outcome yet, or the server refused the request (status)
        kResultComplete = 1,          // the whole body was read
        kResultError = 3,             // the body failed at or past its end; unreadable 416 Content-Range
        kResultInterrupted = 4,       // the body ended or failed before its announced end
        kResultConnectionFailed = 5,  // connecting, TLS, sending or receiving the head failed
    };

    // Receive buffer: one read moves up to this many body bytes.
    static constexpr std::size_t kBufferSize = 128 * 1024;
    static constexpr int kMaxRedirects = 5;

    HttpClient();
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Time limits of the following transfers (connect and head deadlines, speed floor, wait slice).
    void SetLimits(const TransferLimits& limits) { mLimits = limits; }
    // One deadline for the following transfers as a whole, besides the limits: connecting, the head
    // and the body all end by then (a body still arriving ends interrupted). None by default.
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { mDeadline = deadline; }
    // A flag (owned by the caller, outliving the client) that, once set, ends the transfer.
    void SetCancelFlag(const std::atomic<bool>* cancel) { mCancel = cancel; }
    // Any thread, after setting the cancel flag: shuts the current connection down, so that a read
    // blocked inside it (a TLS record that stopped half-way) returns at once. The next transfer
    // opens a new connection.
    void Interrupt();

    // Resume offset for the next Setup: 0 sends no Range header. Returns the client for chaining.
    HttpClient& StartingAt(std::int64_t offset);

    // Sends GET for `url` ("http://" is assumed without a scheme) with `headers` and reads the
    // response head. Redirects (301, 302, 303, 307, 308) are followed up to kMaxRedirects times,
    // never from https to http nor to another scheme; credentials of the URL and the caller's
    // Authorization and Cookie headers go only to the URL's own scheme, host and port.
    // Throws Poco::SyntaxException when `url` is not a URI; every other failure is a result.
    void Setup(const std::string& url, const Headers& headers);

    // The final status was 200, 201, 202, or 206 with a Content-Range that starts at the offset, or
    // a 416 whose Content-Range says nothing is left.
    bool HasSetupSucceeded() const { return mSetupSucceeded; }
    // True while the body has bytes to deliver; when false, GetResult() is final.
    bool HasBytesToRead();
    // Writes the body bytes that arrived (up to kBufferSize, waiting at most one slice) to `out`;
    // returns how many (0 when none arrived, or the body ended: see HasBytesToRead).
    std::int64_t Read(std::ostream& out);

    double GetProgress() const { return mProgress.load(); }
    // The resource's total length: starting offset plus the announced body length, or the total
    // of the Content-Range of a 206 or 416 answer; -1 when unknown.
    std::int64_t GetTotalLenght() const { return mTotalLength.load(); }
    // Write position of the output stream after the last chunk, -1 once that stream has failed.
    std::int64_t GetPosition() const { return mPosition.load(); }
    Result GetResult() const { return mResult; }
    // Extension with its dot (".dmg") from the final URL or the Content-Disposition file name.
    std::string GetFileExtension() const { return mFileExtension; }
    // HTTP status of the final response of the last Setup; 0 when none was received.
    int GetStatus() const { return mStatus; }
    // What an If-Range of a later request can name the final response's resource by: its ETag when
    // that is strong, else its Last-Modified; empty when it has neither.
    std::string GetValidator() const;
    // The current session (kept while scheme, host and port stay the same), for diagnostics.
    const Poco::Net::HTTPClientSession& GetSession() const { return *mSession; }

protected:
    // Ends the current body with `result` and closes its connection.
    void Abandon(Result result);

private:
    void BeginTransfer();
    std::int64_t AnnouncedLength() const;
    bool AcceptPartialContent();
    void SendRequest(const Poco::URI& uri, const Headers& headers, const Poco::URI& origin,
                     std::chrono::steady_clock::time_point headDeadline);
    bool FollowRedirect(Poco::URI& uri, int redirects);
    void AcceptResponse();
    void ReadUnsatisfiableRange();
    void UseSession(bool secure, const std::string& host, unsigned short port);
    void FinishBody(Result result, bool closeConnection);
    void CloseConnection();
    void AbandonResponse();
    void UpdateProgress();

    // Replaced only by the driving thread, under mSessionMutex, which Interrupt also takes.
    std::mutex mSessionMutex;
    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    SessionWire* mWire = nullptr;  // mSession, seen as the source of the reader's bytes
    bool mSessionSecure = false;
    Poco::Net::HTTPResponse mResponse;
    ResponseReader mReader;
    bool mInBody = false;
    TransferLimits mLimits;
    std::optional<std::chrono::steady_clock::time_point> mDeadline;
    const std::atomic<bool>* mCancel = nullptr;
    std::int64_t mBytesRead = 0;
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int64_t> mPosition{0};
    Result mResult = kResultNone;
    bool mSetupSucceeded = false;
    std::atomic<std::int64_t> mContentLength{0};
    std::atomic<std::int64_t> mStartingOffset{0};
    std::atomic<std::int64_t> mTotalLength{-1};
    std::string mFileExtension;
    int mStatus = 0;
};

}  // namespace Vandrel::UpdateManager
