#pragma once
// ResourceServer: an HTTP server that answers the updater's resource requests from a release folder
// (see ReleaseFolder.h) and serves the installer files.
//
//   GET /api/resources/TYPE/IDS/PLATFORM/latest   IDS joined by ";"; a JSON object whose "resources"
//                                                  list holds the latest release of each known product
//                                                  (Answers.h); a channel's name in place of "latest"
//                                                  answers that channel's view
//   GET|HEAD /files/TYPE/PRODUCT/VERSION/FILE      the file, with Range (206) and 416 for a range
//                                                  past its end; the same path with ".sig"
//                                                  added serves the installer's signature
//   POST /api/reports                              an install report (Reports.h): 202 when taken; 400
//                                                  malformed, 411/413 without a length or too long,
//                                                  429 past a client address's rate, 503 queue full
//   GET /api/reports/summary?type=TYPE&sku=SKU     the product's releases as reported (SummaryJson)
//   GET|POST /dashboard...                         the maker's pages (Dashboard.h)
//   GET|HEAD /keys.txt, /keys.txt.sig              the maker's keys document and its signature, from
//                                                  the top of the release folder (KeysDocument.h)
//
// File answers carry a strong ETag (from the file's size, modification time and inode) and
// Last-Modified; a Range with an If-Range that names neither of the file's current validators is
// ignored and the whole file sent (200).
//
// Every answer carries Content-Length. The "permalink" of a release points back at this server,
// under the host name the request was sent to. Installer sizes and checksums are computed once per
// version of a file (ChecksumCache). The bytes of each "latest" answer are kept until the folder
// changes (AnswerCache: a change made before a request is never answered from what was kept; one
// the folder watch cannot see lives at most AnswerMaxAgeSetting()).
//
// Threads: a connection loop (ConnectionLoop.h: an acceptor and one event thread per core, at least
// two) holds every connection while it is idle and answers "latest" questions itself: a kept answer
// at once, one still to be built on a pool thread (one build per answer however many ask, the
// requests waiting without a thread). Any other request's connection is handed, with that request
// unread, to the pool's connection threads that run the handlers, one thread per connection for as
// long as it lasts (up to 1024; connections past that wait in a queue of 8192, are answered in turn,
// and each is closed after 1000 answers so that waiting ones get a thread). The object is created,
// stopped and destroyed on its owner's thread. Stop() (also called by the destructor) wakes
// throttled transfers and ends every connection.

#include "ChecksumCache.h"
#include "ProcessSetting.h"
#include "ReleaseFolder.h"
#include "Reports.h"
#include "RolloutHealth.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Poco {
class ThreadPool;
}

namespace Vandrel::ResourceServer {

class Dashboard;

struct ServerOptions {
    std::string root;
    std::string host = "127.0.0.1";
    unsigned short port = 0;      // 0: a free port, see Port()
    std::uint64_t rate = 0;       // bytes per second per file transfer; 0: no limit
    std::uint64_t dropAfter = 0;  // when not 0, the first transfer of each file is cut after this many body bytes
    std::function<void(const std::string&)> log;  // one line per request and per warning, from any thread; may be empty
    // Where install reports go (POST /api/reports, GET /api/reports/summary); none: both are 404.
    std::shared_ptr<ReportStore> reports;
    double reportBurst = 20;                      // reports one client address may send at once
    double reportsPerMinute = 20;                 // and more each minute after that
    std::function<void(const Report&)> onReport;  // called for each report taken; may be empty
    std::shared_ptr<RolloutGuard> health;         // halts failing rollouts; none: halts are only recommended
    std::shared_ptr<Dashboard> dashboard;         // the maker's pages under /dashboard; none: 404
};

// How long the server keeps an answer to "what is the latest release" at most (10 s by default). A
// change of the folder that the server is told of drops the kept answers at once (AnswerCache.h); this
// bounds how long an answer outlives a change that goes unnoticed (a network file system).
ProcessSetting<std::chrono::milliseconds>& AnswerMaxAgeSetting();

struct ServerState;

class ResourceServer {
public:
    // Throws ReleaseFolderError for a root that cannot be served and Poco::Exception when the
    // address cannot be listened on.
    explicit ResourceServer(const ServerOptions& options);
    ~ResourceServer();
    ResourceServer(const ResourceServer&) = delete;
    ResourceServer& operator=(const ResourceServer&) = delete;

    unsigned short Port() const { return mPort; }
    ChecksumCache& Checksums();
    // How many answers to "what is the latest release" were built rather than taken from the cache.
    std::uint64_t AnswersBuilt() const;
    void Stop();

private:
    struct Front;

    std::shared_ptr<ServerState> mState;
    std::unique_ptr<Poco::ThreadPool> mPool;  // outlives the connections that run on it
    std::unique_ptr<Front> mFront;
    unsigned short mPort = 0;
};

}  // namespace Vandrel::ResourceServer
