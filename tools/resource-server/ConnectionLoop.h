#pragma once
// ConnectionLoop: the server's front end. An acceptor thread takes each new connection from the
// listening socket and gives it to the event thread that holds the fewest; each event thread waits
// on an epoll set for its connections, reads every request head without taking it off the socket
// (MSG_PEEK), and answers at once what its `answer` function can answer from memory. So an idle
// keep-alive connection holds no thread, and a request answered here costs no thread switch.
//
// An answer that takes time to make is made elsewhere: `answer` says kLater and keeps the Resume it
// was given; the request waits, unread, on its connection (which holds no thread and is not read
// meanwhile) until Resume::Send delivers the reply or Resume::HandOver gives the request up.
//
// A request the loop does not answer is left unread on its connection, and the connection is handed
// to `handOff` (made blocking again), which then owns the descriptor and serves that request and
// whatever follows on it. The loop answers only what it can answer exactly as the handler behind it
// would: GET or HEAD in HTTP/1.1, a complete head of at most kMaxHead bytes without a body or an
// Expect, an origin-form target; everything else (files, posts, other versions, heads split into
// continuation lines...) is handed over.
//
// Connections answered here are closed after kIdleSeconds without a request (or without taking any
// of an answer that waits to be sent), as the handler behind the loop closes its own. Threads: the acceptor and `threads` event threads, all stopped and joined
// by Stop() (or the destructor), which also closes every connection the loop still holds.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

enum class LoopAnswer { kAnswered, kHandOver, kLater };

// Resumes one request that waits for its reply; may be called from any thread, after the loop
// stopped too (it then does nothing). The first call counts.
class LoopResume {
public:
    void Send(LoopReply reply) const;
    void HandOver() const;

private:
    friend class ConnectionLoop;
    struct Target;
    std::shared_ptr<Target> mTarget;
};

class ConnectionLoop {
public:
    static constexpr std::size_t kMaxHead = 8192;
    static constexpr int kIdleSeconds = 30;

    // kAnswered with `reply` filled when the loop answers at once; kHandOver hands the connection
    // over; kLater when `resume()` was taken and will be called.
    using Answer =
        std::function<LoopAnswer(const LoopRequest&, LoopReply& reply, const std::function<LoopResume()>& resume)>;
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
    friend class LoopResume;
    struct Worker;
    struct Connection;

    void AcceptLoop();
    void WorkerLoop(Worker& worker);
    void Serve(Worker& worker, Connection& connection);
    void Close(Worker& worker, Connection& connection);
    void Release(Worker& worker, Connection& connection);
    static void Post(const LoopResume::Target& target, std::optional<LoopReply> reply);

    int mListenFd;
    int mStopFd = -1;  // an eventfd that wakes the acceptor when the loop stops
    Answer mAnswer;
    HandOff mHandOff;
    std::atomic<bool> mStopping{false};
    std::vector<std::shared_ptr<Worker>> mWorkers;
    std::thread mAcceptor;
};

}  // namespace Vandrel::ResourceServer
