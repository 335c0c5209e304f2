#pragma once
// FakeService: a scripted service on a Unix socket for channel tests. Each request's "message" text
// goes to the script, whose Action says what to answer. Every connection is served on a thread of its
// own, so a delayed answer does not hold up a new connection. Destroying it closes everything.

#include "ChannelMessage.h"
#include "channel_message_linux.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Vandrel::TestSupport {

class FakeService {
public:
    struct Action {
        enum Kind { kReply, kReplyWithoutMessage, kNoReply, kClose, kRawBytes } kind = kReply;
        std::string text;                    // kReply: the reply's "message"; kRawBytes: what to write
        std::chrono::milliseconds delay{0};  // before answering
    };
    using Script = std::function<Action(const std::string& request)>;

    FakeService(const std::string& socketPath, Script script);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Writes a frame to every open connection (a message of the service's own, a termination notice).
    void SendToAll(const Platform::Frame& frame);
    // The "message" texts of the requests and messages received so far, in order.
    std::vector<std::string> Received() const;
    int ConnectionCount() const;
    // Waits (bounded, so a fault cannot hang the test) until `count` connections have been accepted.
    bool WaitForConnections(int count);

private:
    void AcceptLoop();
    void Serve(int fd);

    Script mScript;
    int mListenFd = -1;
    bool mStopping = false;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::set<int> mOpen;
    std::vector<std::string> mReceived;
    int mConnections = 0;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
};

// A frame carrying a message dictionary with "message" data.
Platform::Frame MessageFrame(Platform::FrameKind kind, const std::string& text, std::uint64_t serial = 0);

}  // namespace Vandrel::TestSupport
