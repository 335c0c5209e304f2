/*
 * Serves simple keep-alive GET and HEAD requests on epoll worker threads and hands anything else
 * back as a blocking socket. An acceptor thread gives each new socket to the worker with the
 * fewest connections, through its `incoming` list and an eventfd wake. A worker peeks at each
 * request head, asks mAnswer, and writes the reply. A kLater answer parks the connection until a
 * LoopResume posts its reply to the worker's `resumed` list. Idle connections are closed by a
 * sweep once a second, and Stop wakes, joins and closes everything.
 */
#include "ConnectionLoop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace Vandrel::ResourceServer {

namespace {

using Clock = std::chrono::steady_clock;

// More header fields than this hands the request over.
constexpr std::size_t kMaxFields = 100;

bool SameWord(std::string_view a, std::string_view b)
{
    // ASCII letters compare without case, so "HOST" matches "host".
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// What the loop reads from a request head it may answer.
struct Head {
    // Lets exactly the head's bytes be taken off the socket once it is answered here.
    std::size_t length = 0;  // bytes up to and including the empty line
    LoopRequest request;
    bool close = false;  // "Connection: close"
};

// kIncomplete waits for more bytes, kHandOver gives the socket to the full parser, and kReady is
// answered here.
enum class HeadState { kIncomplete, kHandOver, kReady };

// Reads the head at the start of `data`. Anything the loop does not answer itself is kHandOver.
HeadState ReadHead(std::string_view data, Head& head)
{
    std::size_t pos = 0;
    std::size_t fields = 0;
    bool first = true;
    bool sawHost = false;
    bool sawConnection = false;
    for (;;) {
        const std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos)
            return data.size() >= ConnectionLoop::kMaxHead ? HeadState::kHandOver : HeadState::kIncomplete;
        if (end == pos || data[end - 1] != '\r')
            return HeadState::kHandOver;  // bare line feeds: left to the full parser
        // The line excludes its trailing CR.
        const std::string_view line = data.substr(pos, end - 1 - pos);
        pos = end + 1;
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            const std::size_t last = line.rfind(' ');
            // A request line needs at least two spaces; when only one is present, the first and
            // last space coincide.
            if (space == std::string_view::npos || last == space)
                return HeadState::kHandOver;
            head.request.method = line.substr(0, space);
            head.request.target = line.substr(space + 1, last - space - 1);
            // Only GET or HEAD, exactly "HTTP/1.1", and a target starting with '/' are answered
            // here.
            if ((head.request.method != "GET" && head.request.method != "HEAD") ||
                line.substr(last + 1) != "HTTP/1.1" || head.request.target.empty() ||
                head.request.target.front() != '/' || head.request.target.find(' ') != std::string_view::npos)
                return HeadState::kHandOver;
            continue;
        }
        if (line.empty()) {
            head.length = pos;
            return HeadState::kReady;
        }
        // A line starting with blank space continues the previous field, which this reader does
        // not join.
        if (++fields > kMaxFields || line.front() == ' ' || line.front() == '\t')
            return HeadState::kHandOver;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return HeadState::kHandOver;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (SameWord(name, "Host")) {
            // A repeated Host or Connection field is handed over rather than resolved here.
            if (std::exchange(sawHost, true))
                return HeadState::kHandOver;
            head.request.host = value;
        } else if (SameWord(name, "Connection")) {
            if (std::exchange(sawConnection, true))
                return HeadState::kHandOver;
            head.close = SameWord(value, "close");
        } else if (SameWord(name, "Content-Length") || SameWord(name, "Transfer-Encoding") ||
                   SameWord(name, "Expect")) {
            return HeadState::kHandOver;
        }
    }
}

// The Date header's value, made once a second per thread.
const std::string& HttpDate()
{
    // Per-thread state needs no lock, and the text is formatted at most once per second per
    // thread.
    thread_local std::time_t made = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        char buffer[64];
        // strftime returns the length written, so exactly the formatted text is kept.
        text.assign(buffer, std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts));
        made = now;
    }
    return text;
}

void SetBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void Wake(int eventFd)
{
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, retrying only on EINTR.
    while (write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {}
}

}  // namespace

struct ConnectionLoop::Connection {
    int fd;
    std::uint64_t serial;  // tells a resumed request's connection from a later one on the same descriptor
    std::string out;       // what is still to be sent from `sent` on
    std::size_t sent = 0;
    bool closeAfter = false;
    bool waiting = false;                // its request waits for a reply made elsewhere
    std::optional<LoopReply> delivered;  // that reply, once made; none after it was resumed: hand over
    bool resumed = false;
    Clock::time_point last;
};

// Shared by copies of one LoopResume. `used` lets only the first Send or HandOver post, and the
// weak worker turns posting into nothing once the worker is gone.
struct LoopResume::Target {
    std::weak_ptr<ConnectionLoop::Worker> worker;
    int fd;
    std::uint64_t serial;
    std::atomic<bool> used{false};
};

struct ConnectionLoop::Worker {
    int epoll = -1;
    int wake = -1;
    // Lets a Target keep a weak reference to its worker.
    std::weak_ptr<Worker> self;
    std::uint64_t serials = 0;
    std::mutex mutex;
    std::vector<int> incoming;  // accepted, not yet watched; under `mutex`
    struct Resumed {
        int fd;
        std::uint64_t serial;
        std::optional<LoopReply> reply;
    };
    std::vector<Resumed> resumed;  // under `mutex`
    bool stopped = false;          // under `mutex`: nothing is posted any more
    // Read by the acceptor without the mutex to find the least loaded worker.
    std::atomic<std::size_t> count{0};
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    // One peek buffer per worker is enough, since a worker serves one connection at a time.
    std::string buffer = std::string(kMaxHead, '\0');
    std::thread thread;
};

ConnectionLoop::ConnectionLoop(int listenFd, unsigned threads, Answer answer, HandOff handOff)
    : mListenFd(listenFd), mAnswer(std::move(answer)), mHandOff(std::move(handOff))
{
    // Non-blocking, so the accept loop can drain pending connections until EAGAIN.
    SetBlocking(mListenFd, false);
    mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mStopFd < 0)
        throw std::runtime_error("eventfd failed");
    // At least one worker runs even when `threads` is 0.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        auto worker = std::make_shared<Worker>();
        worker->self = worker;
        worker->epoll = epoll_create1(EPOLL_CLOEXEC);
        worker->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        // A null data pointer marks the wake eventfd among the events, since connections register
        // their own pointer.
        event.data.ptr = nullptr;
        if (worker->epoll < 0 || worker->wake < 0 ||
            epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &event) != 0) {
            if (worker->epoll >= 0)
                close(worker->epoll);
            if (worker->wake >= 0)
                close(worker->wake);
            // Releases the workers already made before the constructor throws.
            Stop();
            throw std::runtime_error("cannot set up the connection loop");
        }
        mWorkers.push_back(std::move(worker));
    }
    // Threads start only after every worker exists, so the acceptor's choice and Stop see the full
    // list.
    for (auto& worker : mWorkers)
        worker->thread = std::thread([this, w = worker.get()] { WorkerLoop(*w); });
    mAcceptor = std::thread([this] { AcceptLoop(); });
}

ConnectionLoop::~ConnectionLoop()
{
    Stop();
}

void ConnectionLoop::Stop()
{
    // A call after a finished Stop returns here, because the acceptor is no longer joinable.
    if (mStopping.exchange(true) && !mAcceptor.joinable())
        return;
    if (mStopFd >= 0)
        Wake(mStopFd);
    for (auto& worker : mWorkers) {
        std::lock_guard<std::mutex> lock(worker->mutex);
        // Set under the mutex, so any later Post drops its reply.
        worker->stopped = true;
        Wake(worker->wake);
    }
    // The acceptor is joined first, so no descriptor is added to `incoming` while workers are torn
    // down.
    if (mAcceptor.joinable())
        mAcceptor.join();
    for (auto& worker : mWorkers) {
        if (worker->thread.joinable())
            worker->thread.join();
        for (auto& [fd, connection] : worker->connections)
            close(fd);
        worker->connections.clear();
        for (int fd : worker->incoming)
            close(fd);
        worker->incoming.clear();
        close(worker->epoll);
        close(worker->wake);
    }
    mWorkers.clear();
    if (mStopFd >= 0)
        close(mStopFd);
    mStopFd = -1;
}

void ConnectionLoop::AcceptLoop()
{
    while (!mStopping) {
        pollfd waits[2] = {{mListenFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
        // A poll error other than EINTR ends the accept thread.
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        while (!mStopping) {
            // Accepts until the queue is empty, since one poll wake may stand for several
            // connections.
            const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: wait a little for connections to end instead of spinning.
                    pollfd stop = {mStopFd, POLLIN, 0};
                    poll(&stop, 1, 50);
                }
                break;
            }
            const int on = 1;
            // Small replies go out at once instead of waiting to be merged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The count rises before the socket is posted, so the next accept already sees this
            // worker's load.
            Worker& worker = **std::min_element(mWorkers.begin(), mWorkers.end(),
                                                [](const auto& a, const auto& b) { return a->count < b->count; });
            ++worker.count;
            {
                std::lock_guard<std::mutex> lock(worker.mutex);
                worker.incoming.push_back(fd);
            }
            Wake(worker.wake);
        }
    }
}

void ConnectionLoop::WorkerLoop(Worker& worker)
{
    epoll_event events[128];
    // The idle sweep runs at most once a second.
    auto nextSweep = Clock::now() + std::chrono::seconds(1);
    while (!mStopping) {
        // The one-second timeout lets the sweep and the stop flag be checked even when no event
        // arrives.
        const int count = epoll_wait(worker.epoll, events, 128, 1000);
        if (count < 0 && errno != EINTR)
            return;
        bool woken = false;
        for (int i = 0; i < count && !mStopping; ++i) {
            if (events[i].data.ptr != nullptr)
                Serve(worker, *static_cast<Connection*>(events[i].data.ptr));
            else
                woken = true;
        }
        // Taken after the batch: a resumed request may close its connection, whose event could
        // still be in the batch.
        if (woken && !mStopping) {
            std::uint64_t ignored = 0;
            // Reading resets the eventfd counter; the descriptor is non-blocking, so an empty
            // counter just fails with EAGAIN.
            while (read(worker.wake, &ignored, sizeof ignored) < 0 && errno == EINTR) {}
            std::vector<int> taken;
            std::vector<Worker::Resumed> resumed;
            {
                std::lock_guard<std::mutex> lock(worker.mutex);
                // Both lists are taken under the lock and worked on outside it.
                taken.swap(worker.incoming);
                resumed.swap(worker.resumed);
            }
            for (auto& [fd, serial, reply] : resumed) {
                const auto found = worker.connections.find(fd);
                // A resume is dropped when its connection was closed, its descriptor now belongs
                // to a later connection (serial differs), or it no longer waits.
                if (found == worker.connections.end() || found->second->serial != serial || !found->second->waiting)
                    continue;
                Connection& connection = *found->second;
                connection.waiting = false;
                connection.resumed = true;
                connection.delivered = std::move(reply);
                // The head was only peeked before, so Serve reads it again and pairs it with the
                // delivered reply.
                Serve(worker, connection);
            }
            for (int fd : taken) {
                auto connection = std::make_unique<Connection>();
                connection->fd = fd;
                connection->serial = ++worker.serials;
                connection->last = Clock::now();
                epoll_event event{};
                // Edge-triggered, so Serve must read and send until EAGAIN or no further event
                // comes for that direction.
                event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                event.data.ptr = connection.get();
                // A connection that cannot be watched is closed and its count undone.
                if (epoll_ctl(worker.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                    close(fd);
                    --worker.count;
                    continue;
                }
                worker.connections.emplace(fd, std::move(connection));
            }
        }
        const auto now = Clock::now();
        if (now < nextSweep)
            continue;
        nextSweep = now + std::chrono::seconds(1);
        std::vector<Connection*> idle;
        for (auto& [fd, connection] : worker.connections) {
            // Connections waiting for a resumed reply are never closed as idle.
            if (!connection->waiting && now - connection->last >= std::chrono::seconds(kIdleSeconds))
                idle.push_back(connection.get());
        }
        // Closed after the scan, since Close erases from the map being walked.
        for (Connection* connection : idle)
            Close(worker, *connection);
    }
}

// Sends what is pending, then answers every complete request that waits on the connection, until
// the socket has nothing more to read or cannot take more.
void ConnectionLoop::Serve(Worker& worker, Connection& connection)
{
    if (connection.waiting)
        return;  // nothing is read until its reply is made
    char* buffer = worker.buffer.data();
    for (;;) {
        // Partial sends advance `sent`, so the remainder goes out on the next EPOLLOUT.
        while (connection.sent < connection.out.size()) {
            const ssize_t n = send(connection.fd, connection.out.data() + connection.sent,
                                   connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (n > 0) {
                connection.sent += static_cast<std::size_t>(n);
                connection.last = Clock::now();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;  // the next EPOLLOUT continues
            } else {
                return Close(worker, connection);
            }
        }
        connection.out.clear();
        connection.sent = 0;
        // Closing waits until the whole reply was sent.
        if (connection.closeAfter)
            return Close(worker, connection);

        // Only peeks, so a handed-over connection still holds the complete request for the other
        // parser.
        const ssize_t n = recv(connection.fd, buffer, kMaxHead, MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
            return Close(worker, connection);
        Head head;
        const HeadState state = ReadHead(std::string_view(buffer, static_cast<std::size_t>(n)), head);
        if (state == HeadState::kIncomplete)
            return;  // the rest of the head wakes the loop again
        LoopReply reply;
        LoopAnswer outcome = LoopAnswer::kHandOver;
        // A resumed connection uses its delivered reply only if the head still reads as ready. A
        // resume without a reply, from HandOver, hands the socket over.
        if (connection.resumed) {
            connection.resumed = false;
            if (state == HeadState::kReady && connection.delivered) {
                reply = std::move(*connection.delivered);
                outcome = LoopAnswer::kAnswered;
            }
            connection.delivered.reset();
        } else if (state == HeadState::kReady) {
            // The callback builds a LoopResume only when mAnswer asks for one, carrying this
            // connection's descriptor and serial.
            outcome = mAnswer(head.request, reply, [&] {
                LoopResume resume;
                resume.mTarget = std::make_shared<LoopResume::Target>();
                resume.mTarget->worker = worker.self;
                resume.mTarget->fd = connection.fd;
                resume.mTarget->serial = connection.serial;
                return resume;
            });
        }
        if (outcome == LoopAnswer::kLater) {
            // The head stays on the socket until the reply is resumed.
            connection.waiting = true;
            return;
        }
        if (outcome == LoopAnswer::kHandOver)
            return Release(worker, connection);
        // The head was only looked at so far: take it off the socket now that it is answered here.
        for (std::size_t left = head.length; left > 0;) {
            // head.length is at most the peeked count, which fits the buffer.
            const ssize_t taken = recv(connection.fd, buffer, left, 0);
            if (taken > 0)
                left -= static_cast<std::size_t>(taken);
            else if (!(taken < 0 && errno == EINTR))
                return Close(worker, connection);
        }
        std::string& out = connection.out;
        out.append("HTTP/1.1 200 OK\r\nDate: ").append(HttpDate());
        // "Connection: close" from the client is echoed and closes the connection once the reply
        // is sent.
        out.append(head.close ? "\r\nConnection: Close" : "\r\nConnection: Keep-Alive");
        out.append("\r\nContent-Type: ").append(reply.contentType);
        out.append("\r\nContent-Length: ").append(std::to_string(reply.body.size())).append("\r\n\r\n");
        // HEAD gets the Content-Length of the body but no body.
        if (head.request.method != "HEAD")
            out.append(reply.body);
        connection.closeAfter = head.close;
        // The loop goes round again: it sends this reply, then peeks for a pipelined request.
        connection.last = Clock::now();
    }
}

void ConnectionLoop::Post(const LoopResume::Target& target, std::optional<LoopReply> reply)
{
    // A reply for a worker that no longer exists is dropped.
    const std::shared_ptr<Worker> worker = target.worker.lock();
    if (!worker)
        return;
    std::lock_guard<std::mutex> lock(worker->mutex);
    if (worker->stopped)
        return;
    worker->resumed.push_back({target.fd, target.serial, std::move(reply)});
    Wake(worker->wake);
}

void LoopResume::Send(LoopReply reply) const
{
    // Whichever of Send and HandOver runs first posts, and any later call does nothing.
    if (mTarget && !mTarget->used.exchange(true))
        ConnectionLoop::Post(*mTarget, std::move(reply));
}

void LoopResume::HandOver() const
{
    if (mTarget && !mTarget->used.exchange(true))
        ConnectionLoop::Post(*mTarget, std::nullopt);
}

void ConnectionLoop::Close(Worker& worker, Connection& connection)
{
    const int fd = connection.fd;
    // Erasing destroys the Connection, so the caller's reference must not be used afterwards.
    epoll_ctl(worker.epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    worker.connections.erase(fd);
    --worker.count;
}

void ConnectionLoop::Release(Worker& worker, Connection& connection)
{
    const int fd = connection.fd;
    epoll_ctl(worker.epoll, EPOLL_CTL_DEL, fd, nullptr);
    worker.connections.erase(fd);
    --worker.count;
    // The socket leaves epoll and the map before it goes back to blocking mode for mHandOff, which
    // takes it unclosed.
    SetBlocking(fd, true);
    mHandOff(fd);
}

}  // namespace Vandrel::ResourceServer
