#pragma once
// ConnectionLoop: the server's front end. An acceptor thread takes each new connection from the
// listening socket and gives it to the event thread that holds the fewest; each event thread waits
// on an epoll set for its connections, reads every request head without taking it off the socket
// (MSG_PEEK), and answers at once what its `answer` function can answer from memory. So an idle
// keep-alive connection holds no thread, and a request answered here costs no thread switch.
//
// A request the loop does not answer is left unread on its connection, and the connection is handed
// to `handOff` (made blocking again), which then owns the descriptor and serves that request and
// whatever follows on it. The loop answers only what it can answer exactly as the handler behind it
// would: GET or HEAD in HTTP/1.1, a complete head of at most kMaxHead bytes without a body or an
// Expect, an origin-form target; everything else (files, posts, other versions, heads split into
// continuation lines...) is handed over.
//
// Connections answered here are closed after kIdleSeconds without a request, as the handler behind
// the loop closes its own. Threads: the acceptor and `threads` event threads, all stopped and joined
// by Stop() (or the destructor), which also closes every connection the loop still holds.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Vandrel::ResourceServer {

struct LoopRequest {
    std::string_view method;  // "GET" or "HEAD"
    std::string_view target;  // as sent, starting with '/'
    std::string_view host;    // the Host header's value; empty when there is none
};

// A 200 answer: its media type and body. `owner` keeps the body alive while the loop copies it.
struct LoopReply {
    const char* contentType = "application/json";
    std::string_view body;
    std::shared_ptr<const void> owner;
};

class ConnectionLoop {
public:
    static constexpr std::size_t kMaxHead = 8192;
    static constexpr int kIdleSeconds = 30;

    // True with `reply` filled when the loop answers the request itself; false hands the connection over.
    using Answer = std::function<bool(const LoopRequest&, LoopReply&)>;
    // Takes a blocking connection whose next request is still unread. It owns the descriptor from
    // then on (closing it when it cannot serve it) and throws nothing.
    using HandOff = std::function<void(int fd)>;

    // `listenFd` stays owned by the caller and must outlive the loop.
    ConnectionLoop(int listenFd, unsigned threads, Answer answer, HandOff handOff);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    void Stop();

private:
    struct Worker;
    struct Connection;

    void AcceptLoop();
    void WorkerLoop(Worker& worker);
    void Serve(Worker& worker, Connection& connection);
    void Close(Worker& worker, Connection& connection);
    void Release(Worker& worker, Connection& connection);

    int mListenFd;
    int mStopFd = -1;  // an eventfd that wakes the acceptor when the loop stops
    Answer mAnswer;
    HandOff mHandOff;
    std::atomic<bool> mStopping{false};
    std::vector<std::unique_ptr<Worker>> mWorkers;
    std::thread mAcceptor;
};

}  // namespace Vandrel::ResourceServer
