/*
 * An HTTP/1.1 test server, plain or TLS, on a port the kernel picks. An acceptor thread starts one
 * thread per connection. Each connection thread reads requests in a loop, records them, picks a
 * Reply by exact path and writes it by hand, so framing, lengths, stalls, trickles and drops can
 * all be shaped. One mutex guards the routes, recorded requests, connection list and stall
 * counters, and mChanged wakes waiters on stalls, releases and Stop, which the destructor calls.
 */
#include "TestHttpServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>

namespace Vandrel::TestSupport {

namespace {

const std::size_t kChunkSize = 4096;

// For example, 5000 bytes give a chunk of size 1000 (hex) holding 4096 bytes, a chunk of size 388
// holding 904, then the terminator 0\r\n\r\n; an empty body gives only the terminator.
std::string Chunked(const std::string& body)
{
    std::ostringstream wire;
    for (std::size_t start = 0; start < body.size(); start += kChunkSize) {
        const std::string chunk = body.substr(start, kChunkSize);
        wire << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    }
    wire << "0\r\n\r\n";
    return wire.str();
}

// Loops because sendBytes may send less than asked; a non-positive count throws, which ends the
// connection in Serve.
void SendAll(Poco::Net::StreamSocket& socket, const std::string& data)
{
    const char* next = data.data();
    std::size_t remaining = data.size();
    while (remaining > 0) {
        const int sent = socket.sendBytes(next, static_cast<int>(remaining));
        if (sent <= 0)
            throw std::runtime_error("connection closed while sending");
        next += sent;
        remaining -= static_cast<std::size_t>(sent);
    }
}

// A target that Poco::URI cannot parse stands whole as the path, so it is routed unchanged.
RecordedRequest Record(const Poco::Net::HTTPRequest& request, int connection)
{
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.target = request.getURI();
    recorded.connection = connection;
    try {
        const Poco::URI uri(recorded.target);
        recorded.path = uri.getPath();
        recorded.query = uri.getRawQuery();
    } catch (const Poco::Exception&) {
        recorded.path = recorded.target;
    }
    for (const auto& [name, value] : request)
        recorded.headers.emplace_back(name, value);
    return recorded;
}

// "bytes=N-" or "bytes=N-M" as first and last (last = max for an open range); false otherwise.
bool ParseRange(const std::string& value, std::uint64_t& first, std::uint64_t& last)
{
    // For example, "bytes=100-" gives 100 and UINT64_MAX. "bytes=-500", "bytes=5-2", spaces or a
    // second range all fail, and digits beyond 64 bits fail through out_of_range.
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string bounds = value.substr(prefix.size());
    const std::size_t dash = bounds.find('-');
    if (dash == 0 || dash == std::string::npos || bounds.find_first_not_of("0123456789-") != std::string::npos)
        return false;
    try {
        first = std::stoull(bounds.substr(0, dash));
        const std::string end = bounds.substr(dash + 1);
        last = end.empty() ? UINT64_MAX : std::stoull(end);
    } catch (const std::out_of_range&) {
        return false;
    }
    return last >= first;
}

}  // namespace

// Names compare case-insensitively and the first match wins; a missing header gives "", just like
// an empty value.
std::string RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (Poco::icompare(key, name) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return Poco::icompare(header.first, name) == 0; });
}

Reply& Reply::Header(const std::string& name, const std::string& value)
{
    headers.emplace_back(name, value);
    return *this;
}

Reply Reply::Text(int status, std::string body)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::Trickle(std::string body, std::size_t after, std::chrono::milliseconds interval)
{
    Reply reply = Text(200, std::move(body));
    reply.trickleAfter = after;
    reply.trickleInterval = interval;
    return reply;
}

Reply Reply::RepeatedInterim(std::string interim, std::chrono::milliseconds interval)
{
    Reply reply;
    reply.interim = std::move(interim);
    reply.repeatInterim = true;
    reply.trickleInterval = interval;
    return reply;
}

Reply Reply::Redirect(int status, const std::string& location)
{
    return Text(status, "Moved to " + location).Header("Location", location);
}

// For example, with 10 bytes and "bytes=4-99", last is clamped to 9 and the 206 body is bytes 4 to
// 9 with Content-Range bytes 4-9/10; empty content answers any range with 416.
Reply Reply::ForRange(const std::string& content, const RecordedRequest& request)
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!ParseRange(request.Header("Range"), first, last))
        return Text(200, content).Header("Accept-Ranges", "bytes");
    const std::string size = std::to_string(content.size());
    if (first >= content.size())
        return Text(416, "").Header("Content-Range", "bytes */" + size);
    last = std::min<std::uint64_t>(last, content.size() - 1);
    return Text(206, content.substr(first, last - first + 1))
        .Header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size);
}

TestHttpServer::TestHttpServer(std::optional<TlsIdentity> tls, const std::string& address)
    : mSecure(tls.has_value()), mAddress(address)
{
    // A send to a peer that has closed would raise SIGPIPE and end the test process; with the
    // signal ignored it becomes a send error instead. The setting stays process-wide.
    std::signal(SIGPIPE, SIG_IGN);
    const Poco::Net::SocketAddress where(address, 0);
    if (tls) {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::SERVER_USE, tls->privateKeyFile, tls->certificateFile, "",
                                   Poco::Net::Context::VERIFY_NONE);
        mListener = std::make_unique<Poco::Net::SecureServerSocket>(where, 64, context);
    } else {
        mListener = std::make_unique<Poco::Net::ServerSocket>(where, 64);
    }
    mPort = mListener->address().port();
    // Started last, because AcceptLoop uses the listener.
    mAcceptor = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    Stop();
}

void TestHttpServer::Route(const std::string& path, Reply reply)
{
    Route(path, [reply](const RecordedRequest&) { return reply; });
}

void TestHttpServer::Route(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replacing a route resets its call count.
    mRoutes[path] = Routing{{std::move(handler)}, 0};
}

// Once the replies run out, the last one repeats (see Answer).
void TestHttpServer::RouteSequence(const std::string& path, std::vector<Reply> replies)
{
    Routing routing;
    for (Reply& reply : replies)
        routing.handlers.push_back([reply](const RecordedRequest&) { return reply; });
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes[path] = std::move(routing);
}

void TestHttpServer::ServeFile(const std::string& path, const std::string& content)
{
    Route(path, [content](const RecordedRequest& request) { return Reply::ForRange(content, request); });
}

std::string TestHttpServer::Url(const std::string& path, const std::string& host) const
{
    const std::string shown = !host.empty() ? host : mAddress == "0.0.0.0" ? "127.0.0.1" : mAddress;
    return (mSecure ? "https://" : "http://") + shown + ":" + std::to_string(mPort) + path;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::size_t TestHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

int TestHttpServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mConnections.size());
}

bool TestHttpServer::WaitForStall(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [this] { return mStalled > 0; });
}

// Bumps a generation counter: every connection stalled before this call resumes, and later stalls
// wait for the next release.
void TestHttpServer::ReleaseStalls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mReleases;
    mChanged.notify_all();
}

// The flag stops new work, shutdown unblocks reads, and the notify wakes stalls and pauses, all
// before any join. The listener closes only once the acceptor no longer polls it.
void TestHttpServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        // Wakes connection threads blocked in a read; the descriptor stays valid while `open`.
        for (Connection& connection : mConnections) {
            if (connection.open)
                ::shutdown(connection.socket.impl()->sockfd(), SHUT_RDWR);
        }
        mChanged.notify_all();
    }
    if (mAcceptor.joinable())
        mAcceptor.join();
    // Joined outside the lock, since each connection thread takes the mutex in Close before it
    // ends.
    for (Connection& connection : mConnections) {
        if (connection.thread.joinable())
            connection.thread.join();
    }
    mListener->close();
}

// The 20 ms poll bounds how long the stop flag goes unchecked when nobody connects; accept errors
// are skipped.
void TestHttpServer::AcceptLoop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping)
                return;
        }
        Poco::Net::StreamSocket socket;
        try {
            if (!mListener->poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
                continue;
            socket = mListener->acceptConnection();
        } catch (const Poco::Exception&) {
            continue;
        }
        // Checked again under the lock, so a connection accepted after Stop's shutdown pass is
        // closed here rather than served.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            socket.close();
            return;
        }
        Connection& connection = mConnections.emplace_back();
        connection.socket = socket;
        // Numbered from 1 in accept order; recorded requests carry this number, so a test can tell
        // reused connections from new ones.
        connection.number = static_cast<int>(mConnections.size());
        connection.thread = std::thread([this, &connection] { Serve(connection); });
    }
}

void TestHttpServer::Serve(Connection& connection)
{
    try {
        Poco::Net::SocketStream stream(connection.socket);
        for (;;) {
            Poco::Net::HTTPRequest request;
            request.read(stream);
            // A Content-Length body is read and dropped so the next request starts at its first
            // byte.
            if (request.hasContentLength())
                stream.ignore(request.getContentLength64());
            const RecordedRequest recorded = Record(request, connection.number);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // A request that arrives once Stop has begun is neither recorded nor answered.
                if (mStopping)
                    break;
                mRequests.push_back(recorded);
            }
            if (!SendReply(connection, Answer(recorded), !request.getKeepAlive()))
                break;
        }
    } catch (const std::exception&) {
        // The peer went away or refused the handshake, sent something that is not HTTP, or the
        // server stops: the connection ends.
    }
    // Every exit path reaches this call, so the connection is marked closed before its thread
    // ends.
    Close(connection);
}

Reply TestHttpServer::Answer(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The lookup uses the path without the query; unknown paths get 404.
        const auto route = mRoutes.find(request.path);
        if (route == mRoutes.end())
            return Reply::Text(404, "Not Found");
        Routing& routing = route->second;
        // For example, with three handlers, requests 1 to 3 get handlers 1 to 3 and every later
        // request gets handler 3.
        handler = routing.handlers[std::min(routing.calls, routing.handlers.size() - 1)];
        ++routing.calls;
    }
    // Called outside the lock, so a handler may use the server's own methods.
    return handler(request);
}

// Sends the head and the body; true when the connection stays open for another request.
bool TestHttpServer::SendReply(Connection& connection, const Reply& reply, bool clientCloses)
{
    // The interim text goes out before the reply; when repeated, it is resent every interval until
    // Stop and no reply follows.
    if (!reply.interim.empty()) {
        do
            SendAll(connection.socket, reply.interim);
        while (reply.repeatInterim && Pause(reply.trickleInterval));
        if (reply.repeatInterim)
            return false;
    }
    std::ostringstream head;
    head << "HTTP/1.1 " << reply.status << ' '
         << Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status))
         << "\r\n";
    for (const auto& [name, value] : reply.headers)
        head << name << ": " << value << "\r\n";
    std::string wire = reply.body;
    // announceClose decides whether the Connection: close header is sent; close decides whether
    // the connection actually ends.
    bool announceClose = reply.closeConnection || clientCloses;
    // A body shorter than its announced length ends with the connection, without saying so.
    bool close = announceClose || (reply.announcedLength && *reply.announcedLength != reply.body.size());
    switch (reply.framing) {
    case Reply::Framing::kContentLength:
        // An announced length overrides the real one: announcing 100 for 40 bytes sends the 40 and
        // then closes.
        head << "Content-Length: " << reply.announcedLength.value_or(reply.body.size()) << "\r\n";
        break;
    case Reply::Framing::kChunked:
        head << "Transfer-Encoding: chunked\r\n";
        wire = Chunked(reply.body);
        break;
    case Reply::Framing::kCloseDelimited:
        // No length is given, so only the end of the connection ends the body.
        announceClose = close = true;
        break;
    case Reply::Framing::kRaw:
        break;
    }
    if (announceClose)
        head << "Connection: close\r\n";
    head << "\r\n";
    SendAll(connection.socket, head.str());
    return SendBody(connection, wire, reply) && !close;
}

// For example, with 10 wire bytes, stallAfter 3 and trickleAfter 6: bytes 0 to 2 go out, then a
// stall until released, then bytes 3 to 5, then bytes 6 to 9 one per interval. dropAfter cuts the
// wire short and ends the connection.
bool TestHttpServer::SendBody(Connection& connection, const std::string& wire, const Reply& reply)
{
    const std::size_t end = std::min(reply.dropAfter.value_or(wire.size()), wire.size());
    std::size_t sent = 0;
    // A stall point past the end is ignored, as is a trickle point at or past the end or before
    // the stall point.
    if (reply.stallAfter && *reply.stallAfter <= end) {
        sent = *reply.stallAfter;
        SendAll(connection.socket, wire.substr(0, sent));
        if (reply.partialRecordAtStall) {
            // Application data, TLS 1.2 record version, 16 KiB announced, 8 bytes sent.
            const char record[] = {0x17, 0x03, 0x03, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
            ::send(connection.socket.impl()->sockfd(), record, sizeof record, MSG_NOSIGNAL);
        }
        // Returns on a release or on Stop; after Stop nothing more is sent.
        Stall();
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return false;
    }
    if (reply.trickleAfter && *reply.trickleAfter >= sent && *reply.trickleAfter < end) {
        SendAll(connection.socket, wire.substr(sent, *reply.trickleAfter - sent));
        for (sent = *reply.trickleAfter; sent < end; ++sent) {
            if (!Pause(reply.trickleInterval))
                return false;
            SendAll(connection.socket, wire.substr(sent, 1));
        }
    }
    SendAll(connection.socket, wire.substr(sent, end - sent));
    if (reply.dropAfter) {
        // Zero linger makes the close send a reset rather than an orderly end of stream.
        if (reply.resetOnDrop)
            connection.socket.setLinger(true, 0);
        return false;
    }
    return true;
}

void TestHttpServer::Stall()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The generation is read before this connection counts itself as stalled, so only a release
    // after this point resumes it; the notify wakes WaitForStall.
    const std::uint64_t release = mReleases;
    ++mStalled;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mStopping || mReleases != release; });
    --mStalled;
}

bool TestHttpServer::Pause(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // False when Stop comes within `interval`.
    return !mChanged.wait_for(lock, interval, [this] { return mStopping; });
}

void TestHttpServer::Close(Connection& connection)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared under the lock before the close, so Stop never shuts down a descriptor that is
        // already closed and perhaps reused; close errors are ignored.
        connection.open = false;
    }
    try {
        connection.socket.close();
    } catch (const Poco::Exception&) {
    }
}

}  // namespace Vandrel::TestSupport
