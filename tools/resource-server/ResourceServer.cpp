#include "ResourceServer.h"

#include "AnswerCache.h"
#include "Answers.h"
#include "ByteRange.h"
#include "ConnectionLoop.h"
#include "Dashboard.h"
#include "KeysDocument.h"
#include "ReleaseStatement.h"
#include "Reports.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace Vandrel::ResourceServer {

// What the connection threads share with the server object.
struct ServerState {
    explicit ServerState(const ServerOptions& opts)
        : options(opts), folder(opts.root, opts.log), answers(folder.Root(), AnswerMaxAgeSetting(), opts.log)
    {
    }

    void Log(const std::string& line) const
    {
        if (options.log)
            options.log(line);
    }

    // Waits until `deadline`; false when the server stops first.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !wake.wait_until(lock, deadline, [this] { return stopping; });
    }

    // True the first time it is asked for `file`.
    bool FirstCut(const std::string& file)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cutFiles.insert(file).second;
    }

    ServerOptions options;
    RateLimiter reportLimiter{options.reportBurst, options.reportsPerMinute};
    ReleaseFolder folder;
    AnswerCache answers;
    ChecksumCache checksums;
    unsigned short port = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::set<std::string> cutFiles;
};

namespace {

constexpr const char* kResourcesPrefix = "api";
bool IsHostHeader(std::string_view host)
{
    return !host.empty() && host.size() < 256 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

// Where the links of an answer point: the host the request was sent to, else this server's address.
std::string BaseUrl(const ServerState& state, std::string_view host)
{
    if (IsHostHeader(host))
        return "http://" + std::string(host);
    const std::string& address = state.options.host;
    const bool ipv6 = address.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(state.port);
}

// What the cache keeps an answer under: everything it is made of besides the folder ("\n" appears in
// none of the parts).
std::string AnswerKey(const std::string& type, const std::string& ids, const std::string& platform,
                      const std::string& base, const std::string& channel)
{
    return type + '\n' + ids + '\n' + platform + '\n' + base + '\n' + channel;
}

// Builds answers for the connection loop on a pool thread, once per key however many requests wait
// for it, and sends the answer built to every one of them.
class AnswerBuilds {
public:
    AnswerBuilds(ServerState& state, Poco::ThreadPool& pool) : mState(state), mPool(pool) {}

    struct Waiter {
        std::string logLine;  // the request's log line, up to the count of releases
        LoopResume resume;
    };
    struct Parts {
        std::string type, ids, platform, base, channel;
    };

    void Wait(const std::string& key, const Parts& parts, Waiter waiter)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto [it, first] = mWaiting.try_emplace(key);
            it->second.push_back(std::move(waiter));
            if (!first)
                return;  // its build is under way
        }
        auto* task = new Task(*this, key, parts);
        try {
            mPool.start(*task);
        } catch (const Poco::Exception&) {
            // No thread to build on: the handlers take the requests.
            delete task;
            for (Waiter& waiting : Take(key))
                waiting.resume.HandOver();
        }
    }

private:
    struct Task : Poco::Runnable {
        Task(AnswerBuilds& builds, std::string key, Parts parts)
            : builds(builds), key(std::move(key)), parts(std::move(parts))
        {
        }
        void run() override
        {
            builds.Build(key, parts);
            delete this;
        }
        AnswerBuilds& builds;
        std::string key;
        Parts parts;
    };

    void Build(const std::string& key, const Parts& parts)
    {
        std::shared_ptr<const Answer> answer;
        try {
            answer = mState.answers.Get(key, [&] {
                return BuildAnswer(
                    mState.folder, mState.checksums, parts.type, parts.ids, parts.platform, parts.base,
                    [this](const std::string& line) { mState.Log(line); }, parts.channel);
            });
        } catch (const std::exception& e) {
            mState.Log(std::string("cannot build an answer: ") + e.what());
        }
        // The answer goes to the requests that waited for it even when the folder changed meanwhile
        // and it was not kept: they were asked before that change, as with the handlers.
        for (Waiter& waiter : Take(key)) {
            if (!answer) {
                waiter.resume.HandOver();
                continue;
            }
            mState.Log(waiter.logLine + std::to_string(answer->count) + " of " + parts.ids + ")");
            LoopReply reply;
            reply.body = answer->body;
            reply.owner = answer;
            waiter.resume.Send(std::move(reply));
        }
    }

    std::vector<Waiter> Take(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto node = mWaiting.extract(key);
        return node ? std::move(node.mapped()) : std::vector<Waiter>{};
    }

    ServerState& mState;
    Poco::ThreadPool& mPool;
    std::mutex mMutex;
    std::map<std::string, std::vector<Waiter>> mWaiting;
};

// The connection loop's part of GET /api/resources/TYPE/IDS/PLATFORM/latest: a kept answer at once,
// one to be built on a pool thread (the request waits without a thread). A target it cannot read
// exactly as the handlers would (percent escapes, a query, empty segments) is left to them.
LoopAnswer AnswerFromLoop(ServerState& state, AnswerBuilds& builds, const LoopRequest& request, LoopReply& reply,
                          const std::function<LoopResume()>& resume)
{
    const std::string_view target = request.target;
    if (target.find_first_of("%?#") != std::string_view::npos)
        return LoopAnswer::kHandOver;
    std::string segments[6];
    std::size_t count = 0;
    for (std::size_t pos = 1; pos <= target.size(); ++count) {
        const std::size_t end = std::min(target.find('/', pos), target.size());
        if (end == pos || count == 6)
            return LoopAnswer::kHandOver;
        segments[count].assign(target.substr(pos, end - pos));
        pos = end + 1;
    }
    if (count != 6 || segments[0] != kResourcesPrefix || segments[1] != "resources" ||
        !(segments[5] == "latest" || Signing::IsChannelName(segments[5])))
        return LoopAnswer::kHandOver;
    AnswerBuilds::Parts parts{segments[2], segments[3], segments[4], BaseUrl(state, request.host),
                              segments[5] == "latest" ? std::string() : segments[5]};
    const std::string key = AnswerKey(parts.type, parts.ids, parts.platform, parts.base, parts.channel);
    std::string logLine = std::string(request.method) + " " + std::string(target) + " 200 (";
    const auto answer = state.answers.Kept(key);
    if (!answer) {
        builds.Wait(key, parts, {std::move(logLine), resume()});
        return LoopAnswer::kLater;
    }
    state.Log(logLine + std::to_string(answer->count) + " of " + parts.ids + ")");
    reply.body = answer->body;
    reply.owner = answer;
    return LoopAnswer::kAnswered;
}

// What names one version of a served file: a strong ETag made of its size, modification time and
// inode (a file replaced or rewritten gets another), and its modification time as an HTTP date.
struct Validators {
    std::string etag;  // empty when the file cannot be examined
    std::string lastModified;
};

Validators ValidatorsOf(const boost::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return {};
    std::ostringstream etag;
    etag << std::hex << '"' << info.st_size << '-' << info.st_mtim.tv_sec << '.' << info.st_mtim.tv_nsec << '-'
         << info.st_ino << '"';
    const Poco::Timestamp modified = Poco::Timestamp::fromEpochTime(info.st_mtim.tv_sec);
    return {etag.str(), Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT)};
}

// Whether an If-Range value names the file's current version: its strong ETag, or its
// Last-Modified date exactly (a weak ETag never matches).
bool IfRangeMatches(const std::string& value, const Validators& validators)
{
    if (validators.etag.empty() || value.empty())
        return false;
    if (value.front() == '"')
        return value == validators.etag;
    return value == validators.lastModified;
}

class RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RequestHandler(std::shared_ptr<ServerState> state) : mState(std::move(state)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override
    {
        std::vector<std::string> segments;
        try {
            Poco::URI(request.getURI()).getPathSegments(segments);
        } catch (const Poco::Exception&) {
            return SendText(request, response, HTTPResponse::HTTP_BAD_REQUEST, "Bad request target\n");
        }
        if (!segments.empty() && segments[0] == kDashboardPrefix && mState->options.dashboard)
            return LogRequest(request, mState->options.dashboard->Handle(request, response, segments));
        if (segments.size() == 2 && segments[0] == kResourcesPrefix && segments[1] == "reports")
            return TakeReport(request, response);
        if (segments.size() == 3 && segments[0] == kResourcesPrefix && segments[1] == "reports" &&
            segments[2] == "summary" && request.getMethod() == "GET")
            return SendSummary(request, response);
        if (request.getMethod() != "GET" && request.getMethod() != "HEAD") {
            response.set("Allow", "GET, HEAD");
            return SendText(request, response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD\n");
        }
        if (segments.size() == 6 && segments[0] == kResourcesPrefix && segments[1] == "resources" &&
            (segments[5] == "latest" || Signing::IsChannelName(segments[5])))
            return SendAnswer(request, response, segments[2], segments[3], segments[4],
                              segments[5] == "latest" ? std::string() : segments[5]);
        if (segments.size() == 1 &&
            (segments[0] == Signing::kKeysDocumentName ||
             segments[0] == std::string(Signing::kKeysDocumentName) + Signing::kSignatureSuffix)) {
            if (const auto file = mState->folder.ResolveTopFile(segments[0]))
                return SendFile(request, response, *file);
        }
        if (segments.size() == 5 && segments[0] == kFilesPrefix) {
            if (const auto file = mState->folder.ResolveFile({segments.begin() + 1, segments.end()}))
                return SendFile(request, response, *file);
        }
        SendText(request, response, HTTPResponse::HTTP_NOT_FOUND, "Not found\n");
    }

private:
    void LogRequest(const HTTPServerRequest& request, int status, const std::string& detail = "") const
    {
        mState->Log(request.getMethod() + " " + request.getURI() + " " + std::to_string(status) + detail);
    }

    // `detail` follows the status in the request's log line.
    void SendText(const HTTPServerRequest& request, HTTPServerResponse& response, HTTPResponse::HTTPStatus status,
                  const std::string& body, const std::string& detail = "")
    {
        response.setStatusAndReason(status);
        response.setContentType("text/plain");
        response.setContentLength64(body.size());
        LogRequest(request, status, detail);
        response.send() << body;
    }

    // The address a report came from: the peer, or the address a proxy on this machine names.
    static std::string ClientAddress(const HTTPServerRequest& request)
    {
        const Poco::Net::IPAddress peer = request.clientAddress().host();
        if (peer.isLoopback() && request.has("X-Real-IP")) {
            const std::string& named = request.get("X-Real-IP");
            Poco::Net::IPAddress address;
            if (named.size() < 64 && Poco::Net::IPAddress::tryParse(named, address))
                return address.toString();
        }
        return peer.toString();
    }

    // POST /api/reports: one report, checked field by field, queued for the store. Nothing that is
    // refused is stored.
    void TakeReport(HTTPServerRequest& request, HTTPServerResponse& response)
    {
        ReportStore* store = mState->options.reports.get();
        if (!store)
            return SendText(request, response, HTTPResponse::HTTP_NOT_FOUND, "Not found\n");
        if (request.getMethod() != "POST") {
            response.set("Allow", "POST");
            return SendText(request, response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "Only POST\n");
        }
        // A refused report's log line says why; the reason never quotes what the client sent.
        const auto refuse = [&](HTTPResponse::HTTPStatus status, const std::string& body, const std::string& why) {
            SendText(request, response, status, body, " (refused: " + why + ")");
        };
        if (!mState->reportLimiter.Allow(ClientAddress(request), std::chrono::steady_clock::now())) {
            response.set("Retry-After", "60");
            response.setKeepAlive(false);
            return refuse(HTTPResponse::HTTP_TOO_MANY_REQUESTS, "Too many reports\n", "too many from one address");
        }
        if (!request.hasContentLength()) {
            response.setKeepAlive(false);
            return refuse(HTTPResponse::HTTP_LENGTH_REQUIRED, "Length required\n", "no length");
        }
        const auto length = request.getContentLength64();
        if (length < 0 || static_cast<std::uint64_t>(length) > kMaxReportBytes) {
            response.setKeepAlive(false);
            return refuse(HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, "Report too large\n", "too large");
        }
        std::string body(static_cast<std::size_t>(length), '\0');
        request.stream().read(body.data(), length);
        if (request.stream().gcount() != length)
            return refuse(HTTPResponse::HTTP_BAD_REQUEST, "Short report\n", "shorter than its length");
        std::string error;
        const auto report = ParseReport(body, error);
        if (!report)
            return refuse(HTTPResponse::HTTP_BAD_REQUEST, "Bad report: " + error + "\n", error);
        if (!store->Add(*report)) {
            response.set("Retry-After", "60");
            return refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "Reports are queued\n", "queue full");
        }
        if (mState->options.onReport)
            mState->options.onReport(*report);
        SendText(request, response, HTTPResponse::HTTP_ACCEPTED, "Accepted\n");
    }

    // GET /api/reports/summary?type=TYPE&sku=SKU
    void SendSummary(HTTPServerRequest& request, HTTPServerResponse& response)
    {
        ReportStore* store = mState->options.reports.get();
        if (!store)
            return SendText(request, response, HTTPResponse::HTTP_NOT_FOUND, "Not found\n");
        std::string type;
        std::string sku;
        try {
            for (const auto& [name, value] : Poco::URI(request.getURI()).getQueryParameters()) {
                if (name == "type")
                    type = value;
                else if (name == "sku")
                    sku = value;
            }
        } catch (const Poco::Exception&) {
            return SendText(request, response, HTTPResponse::HTTP_BAD_REQUEST, "Bad query\n");
        }
        if (type.empty() || sku.empty() || type.size() > 64 || sku.size() > 64)
            return SendText(request, response, HTTPResponse::HTTP_BAD_REQUEST, "Name a type and a sku\n");
        std::string body;
        try {
            body = SummaryJson(store->Summary(type, sku));
        } catch (const ReportStoreError& e) {
            mState->Log(std::string("reports: ") + e.what());
            return SendText(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "Reports unreadable\n");
        }
        response.setContentType("application/json");
        response.set("Cache-Control", "no-store");
        LogRequest(request, 200);
        response.sendBuffer(body.data(), body.size());
    }

    void SendAnswer(const HTTPServerRequest& request, HTTPServerResponse& response, const std::string& type,
                    const std::string& ids, const std::string& platform, const std::string& channel)
    {
        const std::string base = BaseUrl(*mState, request.get("Host", ""));
        const auto answer = mState->answers.Get(AnswerKey(type, ids, platform, base, channel), [&] {
            return BuildAnswer(
                mState->folder, mState->checksums, type, ids, platform, base,
                [this](const std::string& line) { mState->Log(line); }, channel);
        });
        response.setContentType("application/json");
        LogRequest(request, 200, " (" + std::to_string(answer->count) + " of " + ids + ")");
        response.sendBuffer(answer->body.data(), answer->body.size());
    }

    void SendFile(const HTTPServerRequest& request, HTTPServerResponse& response, const boost::filesystem::path& file)
    {
        std::ifstream in(file.string(), std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (!in || end < 0)
            return SendText(request, response, HTTPResponse::HTTP_NOT_FOUND, "Not found\n");
        const auto size = static_cast<std::uint64_t>(end);
        response.set("Accept-Ranges", "bytes");
        response.setContentType("application/octet-stream");
        const Validators validators = ValidatorsOf(file);
        if (!validators.etag.empty()) {
            response.set("ETag", validators.etag);
            response.set("Last-Modified", validators.lastModified);
        }

        // A range asked for "If-Range" the file is still the one named is served only while it is:
        // a changed file (or a validator that names nothing of this file) is sent whole.
        const bool rangeApplies = !request.has("If-Range") || IfRangeMatches(request.get("If-Range"), validators);
        const ByteRange range = ParseByteRange(rangeApplies ? request.get("Range", "") : "", size);
        if (range.kind == ByteRange::Kind::kUnsatisfiable) {
            response.set("Content-Range", "bytes */" + std::to_string(size));
            response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.setContentLength64(0);
            LogRequest(request, 416);
            response.send();
            return;
        }
        std::uint64_t first = 0;
        std::uint64_t length = size;
        std::string detail;
        if (range.kind == ByteRange::Kind::kPart) {
            first = range.first;
            length = range.last - range.first + 1;
            detail = " bytes " + std::to_string(first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
            response.set("Content-Range", "bytes" + detail.substr(6));
            response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        }
        response.setContentLength64(length);
        LogRequest(request, response.getStatus(), detail);
        std::ostream& out = response.send();
        if (request.getMethod() == "HEAD")
            return;
        in.seekg(static_cast<std::streamoff>(first));
        SendBody(in, out, length, file.string());
    }

    // Copies `length` bytes, at the configured rate, and cuts the first long transfer of a file
    // when asked to (the connection closes without the rest of the body).
    void SendBody(std::ifstream& in, std::ostream& out, std::uint64_t length, const std::string& key)
    {
        const ServerOptions& options = mState->options;
        const bool cut = options.dropAfter > 0 && length > options.dropAfter && mState->FirstCut(key);
        const std::uint64_t limit = cut ? options.dropAfter : length;
        const std::size_t chunk = options.rate ? std::clamp<std::uint64_t>(options.rate / 20, 512, 8192) : 65536;
        std::vector<char> buffer(chunk);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        while (sent < limit) {
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk, limit - sent));
            if (!in.read(buffer.data(), n) || !out.write(buffer.data(), n))
                return;
            sent += static_cast<std::uint64_t>(n);
            if (options.rate &&
                !mState->WaitUntil(start + std::chrono::nanoseconds(sent * 1000000000ULL / options.rate)))
                throw Poco::Net::ConnectionAbortedException("server stopping");
        }
        if (cut) {
            out.flush();
            mState->Log("cut the transfer of " + key + " after " + std::to_string(sent) + " bytes");
            throw Poco::Net::ConnectionAbortedException("transfer cut");
        }
    }

    std::shared_ptr<ServerState> mState;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(std::shared_ptr<ServerState> state) : mState(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override
    {
        return new RequestHandler(mState);
    }
    // Shuts down the socket of every connection that runs a handler, so that each thread ends.
    void AbortConnections() { serverStopped(this, true); }

private:
    std::shared_ptr<ServerState> mState;
};

// Connections whose requests the connection loop does not answer from memory (files, reports,
// summaries, answers still to be built, unusual heads) are served by Poco's HTTP connections, one
// thread per connection for as long as it lasts. Connections past the threads wait in a queue,
// unanswered, until a thread is free; connections past the queue are closed before their request
// is read. A connection is closed after kMaxKeepAliveRequests answers (with "Connection: close" on
// the last) so that queued connections get their turn. The listen backlog holds connections that
// arrive faster than the acceptor takes them.
constexpr int kMaxThreads = 1024;
constexpr int kMaxQueued = 8192;
constexpr int kMaxKeepAliveRequests = 1000;
constexpr int kListenBacklog = 1024;

unsigned LoopThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

}  // namespace

// The listening socket, the loop that accepts and answers from memory, and the connection threads
// it hands the other connections to.
struct ResourceServer::Front {
    Poco::Net::ServerSocket socket;
    Poco::SharedPtr<HandlerFactory> handlers;
    Poco::AutoPtr<Poco::Net::TCPServerDispatcher> dispatcher;
    std::unique_ptr<AnswerBuilds> builds;
    std::unique_ptr<ConnectionLoop> loop;
};

ResourceServer::ResourceServer(const ServerOptions& options)
    : mState(std::make_shared<ServerState>(options)), mFront(std::make_unique<Front>())
{
    mFront->socket = Poco::Net::ServerSocket(Poco::Net::SocketAddress(options.host, options.port), kListenBacklog);
    mPort = mFront->socket.address().port();
    mState->port = mPort;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kMaxThreads);
    params->setMaxQueued(kMaxQueued);
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(kMaxKeepAliveRequests);
    params->setTimeout(Poco::Timespan(30, 0));
    // How long a dispatching thread waits for a connection before it checks whether to end: also the
    // longest a stop can go unnoticed by a thread that was between two waits.
    params->setThreadIdleTime(Poco::Timespan(1, 0));
    mPool = std::make_unique<Poco::ThreadPool>(2, kMaxThreads);
    mFront->handlers = new HandlerFactory(mState);
    mFront->dispatcher = new Poco::Net::TCPServerDispatcher(
        new Poco::Net::HTTPServerConnectionFactory(params, mFront->handlers), *mPool, params);
    mFront->builds = std::make_unique<AnswerBuilds>(*mState, *mPool);
    auto state = mState;
    auto* builds = mFront->builds.get();
    auto dispatcher = mFront->dispatcher;
    mFront->loop = std::make_unique<ConnectionLoop>(
        mFront->socket.impl()->sockfd(), LoopThreads(),
        [state, builds](const LoopRequest& request, LoopReply& reply, const std::function<LoopResume()>& resume) {
            return AnswerFromLoop(*state, *builds, request, reply, resume);
        },
        [dispatcher](int fd) mutable {
            try {
                // The socket object owns the descriptor from here on, and closes it when dropped.
                dispatcher->enqueue(Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fd)));
            } catch (const Poco::Exception&) {
            }
        });
}

ProcessSetting<std::chrono::milliseconds>& AnswerMaxAgeSetting()
{
    static ProcessSetting<std::chrono::milliseconds> setting(std::chrono::seconds(10));
    return setting;
}

ResourceServer::~ResourceServer()
{
    Stop();
}

ChecksumCache& ResourceServer::Checksums()
{
    return mState->checksums;
}

std::uint64_t ResourceServer::AnswersBuilt() const
{
    return mState->answers.BuildCount();
}

void ResourceServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->stopping)
            return;
        mState->stopping = true;
    }
    mState->wake.notify_all();
    // No connection is handed over once the loop has stopped. The dispatcher stops before the running
    // connections are cut, so that each of its threads sees the stop when its connection ends rather
    // than going back to wait for the next one (a wait that would miss the stop's wake-up and last
    // the threads' idle time).
    mFront->loop->Stop();
    mFront->dispatcher->stop();
    mFront->handlers->AbortConnections();
    mPool->joinAll();
}

}  // namespace Vandrel::ResourceServer
