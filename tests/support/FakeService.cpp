/*
 * A scripted service for channel tests: a listening Unix socket, an accept thread that polls it
 * every 50 ms, and one thread per accepted connection that reads frames, passes each request's
 * text to the script and writes the answer. mOpen, mReceived, mConnections and mStopping are
 * shared by all threads and kept under mMutex; mChanged wakes anyone waiting for connections and
 * cuts short a delayed answer when stopping. The destructor sets mStopping, shuts down every open
 * socket so blocked reads return, joins the accept thread and then the connection threads, and
 * only then closes the listener.
 */
#include "FakeService.h"

#include "channel_socket_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace Vandrel::TestSupport {

namespace {
// Upper bound for WaitForConnections.
constexpr auto kBound = std::chrono::seconds(20);
}

// The serial lets a reply be matched with the request it answers.
Platform::Frame MessageFrame(Platform::FrameKind kind, const std::string& text, std::uint64_t serial)
{
    Platform::Frame frame;
    frame.kind = kind;
    frame.serial = serial;
    frame.message.SetData("message", text);
    return frame;
}

FakeService::FakeService(const std::string& socketPath, Script script) : mScript(std::move(script))
{
    mListenFd = Platform::ListenLocalSocket(socketPath);
    // Throws before any thread exists, so a failed construction leaves nothing to join.
    if (mListenFd < 0)
        throw std::runtime_error("cannot listen on " + socketPath);
    mAcceptThread = std::thread([this] { AcceptLoop(); });
}

FakeService::~FakeService()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        // shutdown rather than close: each Serve thread closes its own descriptor when its read
        // fails.
        for (const int fd : mOpen)
            shutdown(fd, SHUT_RDWR);
    }
    mChanged.notify_all();
    shutdown(mListenFd, SHUT_RDWR);
    // The accept thread is joined first because it is the only one that appends to mThreads.
    mAcceptThread.join();
    for (std::thread& thread : mThreads)
        thread.join();
    close(mListenFd);
}

void FakeService::AcceptLoop()
{
    for (;;) {
        pollfd fd = {mListenFd, POLLIN, 0};
        // The 50 ms timeout makes the loop look at mStopping regularly; the return value is not
        // used, only revents.
        poll(&fd, 1, 50);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        if ((fd.revents & POLLIN) == 0)
            continue;
        const int connection = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        mOpen.insert(connection);
        ++mConnections;
        // The thread is added while the lock is held, so the destructor sees either all threads or
        // none of the new one.
        mThreads.emplace_back([this, connection] { Serve(connection); });
        mChanged.notify_all();
    }
}

void FakeService::Serve(int fd)
{
    Platform::FrameAssembler assembler;
    Platform::Frame frame;
    // Stops at anything other than a whole frame: end of stream, an error, or a shutdown from the
    // destructor.
    while (Platform::ReadFrame(fd, assembler, frame) == Platform::ReadStatus::kFrame) {
        const std::string* text = frame.message.GetData("message");
        // A frame without "message" data is recorded as an empty string.
        const std::string request = text ? *text : std::string();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.push_back(request);
        }
        // Every frame is recorded, but only requests go to the script and get an answer.
        if (frame.kind != Platform::FrameKind::kRequest)
            continue;
        const Action action = mScript(request);
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Waits out the delay but wakes at once when stopping; true means stopping, and the
            // connection is left without an answer.
            if (mChanged.wait_for(lock, action.delay, [this] { return mStopping; }))
                break;
        }
        // kClose ends this connection; kNoReply goes on to read the next frame.
        if (action.kind == Action::kClose || action.kind == Action::kNoReply) {
            if (action.kind == Action::kClose)
                break;
            continue;
        }
        // kRawBytes writes text unchanged, without framing.
        std::string bytes = action.text;
        if (action.kind != Action::kRawBytes) {
            Platform::Frame reply = MessageFrame(Platform::FrameKind::kReply, action.text, frame.serial);
            // An empty ChannelMessage replaces the one holding "message".
            if (action.kind == Action::kReplyWithoutMessage)
                reply.message = Platform::ChannelMessage();
            bytes = Platform::FrameCodec::Encode(reply);
        }
        // Writes take the mutex so they do not interleave with SendToAll on the same socket.
        std::lock_guard<std::mutex> lock(mMutex);
        Platform::WriteAllBytes(fd, bytes);
    }
    // Erased from mOpen before the close, under the lock, so SendToAll never writes to a
    // descriptor number that has been closed.
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen.erase(fd);
    close(fd);
}

void FakeService::SendToAll(const Platform::Frame& frame)
{
    // Encoded once, outside the lock, then written to each open connection.
    const std::string bytes = Platform::FrameCodec::Encode(frame);
    std::lock_guard<std::mutex> lock(mMutex);
    for (const int fd : mOpen)
        Platform::WriteAllBytes(fd, bytes);
}

std::vector<std::string> FakeService::Received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

int FakeService::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

bool FakeService::WaitForConnections(int count)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // false when kBound passes first.
    return mChanged.wait_for(lock, kBound, [this, count] { return mConnections >= count; });
}

}  // namespace Vandrel::TestSupport
