/*
 * Implements the Linux message channel: each connection has a dispatch thread that connects on the
 * first send, writes queued frames, reads replies and events, and reports failures through
 * handlers. Callers only touch a mutex-guarded queue and flags, then poke an eventfd; the socket,
 * pending requests and connection state belong to the dispatch thread alone. Requests get
 * increasing serials and wait in a map until a reply with the same serial arrives or the
 * connection ends. Socket paths come from a validated service name under the privileged folder or
 * the user's service folder.
 */
#include "MessageChannel.h"

#include "FileUtils.h"
#include "channel_socket_linux.h"
#include "logger/LogCategories.h"
#include "message_channel_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace Vandrel::Platform {

namespace {

// How long a connect keeps retrying while the service's listen queue stays full.
constexpr std::chrono::seconds kBusyServiceWait{5};

// Everything a connection shares with its dispatch thread. The thread keeps it alive, so a handle
// destroyed from inside a handler does not pull the state from under the running thread.
class ConnectionCore {
public:
    // A failed eventfd leaves mWakeFd at -1, which the destructor checks before closing.
    ConnectionCore(std::string serviceName, bool privileged)
        : mServiceName(std::move(serviceName)), mPrivileged(privileged), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~ConnectionCore()
    {
        CloseSocket();
        if (mWakeFd >= 0)
            close(mWakeFd);
    }

    void SetEventHandler(MessageChannel::Handler handler)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEventHandler = std::move(handler);
    }

    // The serial is taken under the lock, so frames get increasing serials in queue order even
    // across threads; the first is 1.
    void Enqueue(const ChannelMessage& message, MessageChannel::Handler onReply, bool wantsReply)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            Outgoing outgoing;
            outgoing.frame.kind = wantsReply ? FrameKind::kRequest : FrameKind::kMessage;
            outgoing.frame.serial = mNextSerial++;
            outgoing.frame.message = message;
            outgoing.onReply = std::move(onReply);
            mQueue.push_back(std::move(outgoing));
        }
        // Poked after unlocking, so the dispatch thread sleeping in poll wakes and finds the new
        // entry.
        Wake();
    }

    void RequestCancel()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCancelRequested = true;
        }
        Wake();
    }

    void RequestStop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopRequested = true;
        }
        Wake();
    }

    // The dispatch thread's loop: ends after a stop request, once the final events are delivered.
    void Run()
    {
        for (;;) {
            std::deque<Outgoing> queue;
            bool cancel = false;
            bool stop = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // The queue is taken whole under the lock so handlers run without holding it; a
                // handler that sends again adds to the fresh queue, served on a later pass.
                queue.swap(mQueue);
                cancel = mCancelRequested;
                stop = mStopRequested;
            }
            // Cancel or stop makes the connection invalid once; queued sends still pass through
            // Dispatch, which then fails each request with kConnectionInvalid.
            if ((cancel || stop) && mState != State::kInvalid)
                BecomeInvalid();
            for (Outgoing& outgoing : queue)
                Dispatch(outgoing);
            // Returns only after the queue taken in this pass is answered, so requests queued
            // before the stop still hear their failure.
            if (stop)
                return;
            WaitAndServe();
        }
    }

private:
    enum class State { kIdle, kConnected, kInvalid };

    struct Outgoing {
        Frame frame;
        MessageChannel::Handler onReply;
    };

    void Wake()
    {
        const std::uint64_t one = 1;
        // Each write adds 1 to the eventfd counter; if a write fails because the counter is full,
        // the counter is still readable, so no wake is lost.
        [[maybe_unused]] const ssize_t ignored = write(mWakeFd, &one, sizeof one);
    }

    void Dispatch(Outgoing& outgoing)
    {
        // Connects lazily on the first send while idle; an interrupted connection returns to idle
        // and reconnects on the next send.
        if (mState == State::kIdle && !Connect())
            BecomeInvalid();
        if (mState == State::kInvalid) {
            // Plain messages to an invalid connection are dropped without notice; only a request
            // with a handler hears the failure, which also carries mServiceBusy.
            if (outgoing.frame.kind == FrameKind::kRequest && outgoing.onReply)
                outgoing.onReply(ChannelEvent{ChannelError::kConnectionInvalid, {}, false, mServiceBusy});
            return;
        }
        if (outgoing.frame.kind == FrameKind::kRequest)
            mPending.emplace(outgoing.frame.serial, std::move(outgoing.onReply));
        mOutBuffer += FrameCodec::Encode(outgoing.frame);
        Flush();
    }

    bool Connect()
    {
        const std::string path = ServiceSocketPath(mServiceName, mPrivileged);
        if (path.empty())
            return false;
        // A full queue of waiting connections (a flood, or a busy service) is waited out for a while.
        // Cancelled or given up while the queue is still full, the service is busy, never missing.
        const auto giveUp = std::chrono::steady_clock::now() + kBusyServiceWait;
        mSocket = ConnectLocalSocket(path);
        // EAGAIN from the non-blocking connect means the listen queue is full; any other error
        // ends the attempt at once.
        bool queueFull = mSocket < 0 && errno == EAGAIN;
        // Retries every 5 ms, so about a thousand attempts fit in the five seconds; a cancel or
        // stop ends the wait early.
        while (queueFull && std::chrono::steady_clock::now() < giveUp && !StopOrCancelRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            mSocket = ConnectLocalSocket(path);
            queueFull = mSocket < 0 && errno == EAGAIN;
        }
        if (mSocket < 0) {
            mServiceBusy = queueFull;
            return false;
        }
        PeerCredentials peer;
        const uid_t expectedServer = ChannelSetting().Get().privilegedServerUid;
        // A privileged service must be served by the configured uid; a peer whose credentials
        // cannot be read is refused too.
        if (mPrivileged && (!GetPeerCredentials(mSocket, peer) || peer.uid != expectedServer)) {
            Log(LogCategory::kChannel, error, "Service ", mServiceName, " is not served by the expected user (uid ",
                peer.uid, ")");
            CloseSocket();
            return false;
        }
        // Connected only after the check, so a refused peer is never written to; Dispatch then
        // makes the connection invalid.
        mState = State::kConnected;
        return true;
    }

    bool StopOrCancelRequested()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCancelRequested || mStopRequested;
    }

    void CloseSocket()
    {
        if (mSocket >= 0)
            close(mSocket);
        // Clearing the output buffer and the assembler drops half-sent and half-read frames, so a
        // new connection starts on a frame boundary.
        mSocket = -1;
        mOutBuffer.clear();
        mAssembler = FrameAssembler();
    }

    // Ends the connection for good, or until the next send (interrupted): the event handler hears
    // the error first, then every request in flight fails with it.
    void EndConnection(ChannelError error, State next)
    {
        CloseSocket();
        mState = next;
        // The pending map is emptied before any handler runs, so nothing a handler does meets
        // stale entries.
        std::map<std::uint64_t, MessageChannel::Handler> pending;
        pending.swap(mPending);
        DeliverEvent(ChannelEvent{error, {}});
        for (auto& entry : pending)
            if (entry.second)
                entry.second(ChannelEvent{error, {}, true});
    }

    void BecomeInvalid() { EndConnection(ChannelError::kConnectionInvalid, State::kInvalid); }
    void Interrupt() { EndConnection(ChannelError::kConnectionInterrupted, State::kIdle); }

    void DeliverEvent(const ChannelEvent& event)
    {
        // Copied under the lock and called outside it, so the handler may set a new handler or
        // send without deadlocking on mMutex.
        MessageChannel::Handler handler;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            handler = mEventHandler;
        }
        if (handler)
            handler(event);
    }

    void WaitAndServe()
    {
        // The socket slot is always filled but only polled when connected; a count of 1 leaves it
        // out.
        pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {mSocket, 0, 0}};
        nfds_t count = 1;
        if (mState == State::kConnected) {
            // POLLOUT is asked only while bytes wait to be written, or poll would return at once
            // on every pass.
            fds[1].events = static_cast<short>(POLLIN | (mOutBuffer.empty() ? 0 : POLLOUT));
            count = 2;
        }
        // No timeout: only a wake, socket activity or a signal ends the wait.
        if (poll(fds, count, -1) < 0)
            return;  // EINTR: the loop looks at its requests again
        if (fds[0].revents & POLLIN) {
            std::uint64_t drained = 0;
            // Reading resets the eventfd counter to zero, however many wakes were written.
            [[maybe_unused]] const ssize_t ignored = read(mWakeFd, &drained, sizeof drained);
        }
        if (count == 2 && (fds[1].revents & POLLOUT))
            Flush();
        // State is checked again because Flush may have interrupted the connection and closed the
        // socket.
        if (count == 2 && mState == State::kConnected && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadAvailable();
    }

    void Flush()
    {
        while (!mOutBuffer.empty()) {
            const ssize_t count = send(mSocket, mOutBuffer.data(), mOutBuffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;  // the rest goes when the socket is writable again
            if (count <= 0) {
                Interrupt();
                return;
            }
            mOutBuffer.erase(0, static_cast<std::size_t>(count));
        }
    }

    void ReadAvailable()
    {
        char chunk[16384];
        // At most the assembler's room is read; a zero count, whether from a closed peer or from
        // no room, interrupts the connection.
        const std::size_t wanted = std::min(sizeof chunk, mAssembler.Room());
        const ssize_t count = wanted == 0 ? 0 : recv(mSocket, chunk, wanted, MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (count <= 0) {
            Interrupt();
            return;
        }
        mAssembler.Feed(chunk, static_cast<std::size_t>(count));
        Frame frame;
        // One read may carry several frames, so frames are taken until the assembler needs more
        // bytes.
        for (;;) {
            const FrameAssembler::Status status = mAssembler.Next(frame);
            if (status == FrameAssembler::Status::kNeedMore)
                return;
            // An oversized or malformed stream cannot be resynchronised, so the connection is
            // interrupted and requests in flight fail.
            if (status != FrameAssembler::Status::kFrame) {
                Log(LogCategory::kChannel, warning, "Service ", mServiceName,
                    " sent an invalid frame; closing the connection");
                Interrupt();
                return;
            }
            HandleFrame(frame);
            if (mState != State::kConnected)
                return;
        }
    }

    void HandleFrame(const Frame& frame)
    {
        switch (frame.kind) {
        case FrameKind::kReply: {
            const auto it = mPending.find(frame.serial);
            if (it == mPending.end())
                return;  // an answer to nothing we asked: ignored
            MessageChannel::Handler handler = std::move(it->second);
            mPending.erase(it);
            if (handler)
                handler(ChannelEvent{ChannelError::kNone, frame.message});
            return;
        }
        case FrameKind::kTerminationNotice:
            // A termination notice only reaches the event handler; the connection stays up until
            // the peer closes it.
            DeliverEvent(ChannelEvent{ChannelError::kTerminationImminent, {}});
            return;
        case FrameKind::kMessage:
        // A request from the service is delivered like a plain message; this side sends no reply
        // frame for it.
        case FrameKind::kRequest:
            DeliverEvent(ChannelEvent{ChannelError::kNone, frame.message});
            return;
        }
    }

    const std::string mServiceName;
    const bool mPrivileged;
    const int mWakeFd;

    std::mutex mMutex;  // guards the members up to mNextSerial
    MessageChannel::Handler mEventHandler;
    std::deque<Outgoing> mQueue;
    bool mCancelRequested = false;
    bool mStopRequested = false;
    std::uint64_t mNextSerial = 1;

    // Dispatch thread only.
    State mState = State::kIdle;
    bool mServiceBusy = false;  // the connection became invalid because the service's queue stayed full
    int mSocket = -1;
    std::string mOutBuffer;
    FrameAssembler mAssembler;
    std::map<std::uint64_t, MessageChannel::Handler> mPending;
};

class LinuxConnection : public MessageChannel {
public:
    LinuxConnection(const std::string& serviceName, bool privileged)
        : mCore(std::make_shared<ConnectionCore>(serviceName, privileged))
    {
    }

    // Stop is requested before joining, so the thread leaves its loop after failing whatever is
    // still queued.
    ~LinuxConnection() override
    {
        mCore->RequestStop();
        if (!mThread.joinable())
            return;
        // Joining its own thread would deadlock; the detached thread holds its own shared pointer,
        // so the core outlives this handle.
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();  // released from one of its own handlers: the thread ends by itself
        else
            mThread.join();
    }

    void SetEventHandler(Handler handler) override { mCore->SetEventHandler(std::move(handler)); }

    // The dispatch thread starts only here, so sends made before Resume wait in the queue; later
    // calls do nothing while the thread exists.
    void Resume() override
    {
        if (mThread.joinable())
            return;
        // The thread's own copy of the shared pointer is what keeps the core alive after a detach.
        std::shared_ptr<ConnectionCore> core = mCore;
        mThread = std::thread([core] { core->Run(); });
    }

    void Send(const ChannelMessage& message) override { mCore->Enqueue(message, nullptr, false); }

    void SendWithReply(const ChannelMessage& message, Handler onReply) override
    {
        mCore->Enqueue(message, std::move(onReply), true);
    }

    // Nothing clears the cancel flag, so after Cancel the connection stays invalid and every later
    // request fails.
    void Cancel() override { mCore->RequestCancel(); }

private:
    std::shared_ptr<ConnectionCore> mCore;
    std::thread mThread;
};

// The folder of the user's own services: the setting, or its default when it is empty.
std::string UserServiceDirectory()
{
    const std::string configured = ChannelSetting().Get().userDirectory;
    if (!configured.empty())
        return configured;
    return FileUtils::UserRuntimeFolder();
}

}  // namespace

std::unique_ptr<MessageChannel> MessageChannel::Create(const std::string& serviceName, bool privileged)
{
    return std::make_unique<LinuxConnection>(serviceName, privileged);
}

ProcessSetting<ChannelSettings>& ChannelSetting()
{
    // A function-local static, created once on first use and thread-safe to initialise.
    static ProcessSetting<ChannelSettings> setting;
    return setting;
}

bool IsValidServiceName(const std::string& serviceName)
{
    // Names of 1 to 64 letters, digits, dots, dashes and underscores without a leading dot, so no
    // slash and no ".." can lead outside the folder.
    if (serviceName.empty() || serviceName.size() > 64 || serviceName.front() == '.')
        return false;
    for (const char c : serviceName) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string ServiceSocketPath(const std::string& serviceName, bool privileged)
{
    if (!IsValidServiceName(serviceName))
        return {};
    // "helper" under a user folder "/tmp/x" gives "/tmp/x/helper.sock"; an invalid name gives an
    // empty path, which Connect treats as failure.
    return (privileged ? ChannelSetting().Get().privilegedDirectory : UserServiceDirectory()) + "/" + serviceName +
           ".sock";
}

}  // namespace Vandrel::Platform
