#pragma once
// TestHttpServer: a scripted HTTP/1.1 server (plain or HTTPS) on an ephemeral port, for tests
// that need a real peer on the network.
//
// Each request path is answered by a Reply the test scripts: status, headers and body; the body
// framed by Content-Length (the true length or an announced one), chunked, or by closing the
// connection; the connection dropped (or reset) after N bytes of the body; the reply stalled after
// N bytes of the body until ReleaseStalls() or Stop(); the body trickled one byte at a time from
// an offset on; interim (1xx) answers sent before the final one, once or over and over; or the
// head and body sent exactly as scripted (raw framing). Reply::ForRange answers like a file server
// (200, 206 with Content-Range, 416 with "bytes */size"). A path without a route gets 404.
// Every request is recorded in arrival order (method, target, decoded path, headers, connection).
// Connections are kept alive between requests unless a reply or the request says otherwise.
//
// Threads: one acceptor thread and one thread per connection, all stopped and joined by Stop()
// (called by the destructor). Every member may be called from any thread; route handlers run on
// connection threads, outside the server's lock, and one that throws ends the connection without
// an answer. SIGPIPE is ignored in the process once a server starts, so that a peer that goes
// away cannot end the test program.

#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Vandrel::TestSupport {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // the request target as sent, still percent-encoded ("/a%3Bb?x=1")
    std::string path;    // the target's path, percent-decoded, without the query ("/a;b")
    std::string query;   // the raw query, without "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    int connection = 0;  // number of the connection it came on: 1 for the first one accepted

    // The first value of the header `name` (compared case-insensitively); "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// How the server answers one request.
struct Reply {
    enum class Framing {
        kContentLength,   // "Content-Length" with announcedLength, or the body's size
        kChunked,         // "Transfer-Encoding: chunked", no length
        kCloseDelimited,  // no length; the connection is closed after the body
        kRaw,             // no framing header added; the body is sent as given (may hold chunks)
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in order after the status line
    std::string body;
    Framing framing = Framing::kContentLength;
    std::optional<std::uint64_t> announcedLength;  // Content-Length to announce instead of body.size()
    // Bytes of the body as sent (chunk framing included) after which the connection is dropped.
    std::optional<std::size_t> dropAfter;
    bool resetOnDrop = false;  // drop with a TCP reset instead of an orderly close
    // Bytes of the body as sent after which the reply waits for ReleaseStalls() or Stop().
    std::optional<std::size_t> stallAfter;
    // HTTPS: at the stall, the first bytes of a TLS record are written below TLS first, so that
    // the client waits inside a record that never completes.
    bool partialRecordAtStall = false;
    bool closeConnection = false;  // "Connection: close" and close after the reply
    // Bytes of the body as sent after which the rest goes one byte per trickleInterval; a reply
    // that trickles is cut short by Stop().
    std::optional<std::size_t> trickleAfter;
    std::chrono::milliseconds trickleInterval{200};
    // Sent before the status line, as is (for example "HTTP/1.1 103 Early Hints\r\n\r\n").
    std::string interim;
    // Sends `interim` again every trickleInterval until Stop(), and never the final answer.
    bool repeatInterim = false;

    Reply& Header(const std::string& name, const std::string& value);

    // `status` with `body` (Content-Length framing).
    static Reply Text(int status, std::string body);
    // 200 with `body`: the first `after` bytes at once, then one byte every `interval`.
    static Reply Trickle(std::string body, std::size_t after, std::chrono::milliseconds interval);
    // `interim` (a partial head, or a whole interim answer such as "100 Continue") sent again and
    // again, every `interval`, and never a final answer.
    static Reply RepeatedInterim(std::string interim, std::chrono::milliseconds interval);
    // A redirect: `status` (301, 302, 303, 307, 308) with a Location header and a small body.
    static Reply Redirect(int status, const std::string& location);
    // What a file server answers for `content` to `request`: without a usable "Range: bytes=N-"
    // or "bytes=N-M" header 200 and the whole content; 206 with "Content-Range: bytes N-M/size"
    // and that part; 416 with "Content-Range: bytes */size" when N is at or past the end.
    static Reply ForRange(const std::string& content, const RecordedRequest& request);
};

// PEM files of the certificate (chain, leaf first) and private key an HTTPS server presents.
struct TlsIdentity {
    std::string certificateFile;
    std::string privateKeyFile;
};

class TestHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Listens on an ephemeral port of `address`; serves HTTPS with `tls` when given.
    explicit TestHttpServer(std::optional<TlsIdentity> tls = std::nullopt, const std::string& address = "127.0.0.1");
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // The answer to every request for `path` (the decoded path, without query).
    void Route(const std::string& path, Reply reply);
    void Route(const std::string& path, Handler handler);
    // The n-th request for `path` gets replies[n]; once they are used up, the last one repeats.
    void RouteSequence(const std::string& path, std::vector<Reply> replies);
    // Serves `content` at `path` with Reply::ForRange.
    void ServeFile(const std::string& path, const std::string& content);

    unsigned short Port() const { return mPort; }
    // "http://" or "https://", `host` (the listening address by default), ":", the port, `path`.
    std::string Url(const std::string& path, const std::string& host = "") const;

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    int ConnectionCount() const;

    // Waits until a reply has reached its stall point; false when `timeout` passes first.
    bool WaitForStall(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Lets every stalled reply go on.
    void ReleaseStalls();

    // Stops accepting, ends every connection (stalled ones too) and joins all threads.
    void Stop();

private:
    struct Connection {
        Poco::Net::StreamSocket socket;
        int number = 0;
        bool open = true;  // guarded by mMutex; cleared before the socket is closed
        std::thread thread;
    };
    struct Routing {
        std::vector<Handler> handlers;
        std::size_t calls = 0;
    };

    void AcceptLoop();
    void Serve(Connection& connection);
    Reply Answer(const RecordedRequest& request);
    bool SendReply(Connection& connection, const Reply& reply, bool clientCloses);
    bool SendBody(Connection& connection, const std::string& wire, const Reply& reply);
    void Stall();
    // Waits `interval` or until Stop(); false when the server stops.
    bool Pause(std::chrono::milliseconds interval);
    void Close(Connection& connection);

    std::unique_ptr<Poco::Net::ServerSocket> mListener;
    bool mSecure = false;
    std::string mAddress;
    unsigned short mPort = 0;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopping = false;
    std::map<std::string, Routing> mRoutes;
    std::vector<RecordedRequest> mRequests;
    std::list<Connection> mConnections;
    int mStalled = 0;
    std::uint64_t mReleases = 0;
    std::thread mAcceptor;
};

}  // namespace Vandrel::TestSupport
