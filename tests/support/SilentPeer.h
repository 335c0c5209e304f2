#pragma once
// SilentPeer: a loopback port whose peer never answers, for tests of how a client's connection
// set-up ends when the other side stays silent.
//
// kNeverAccepts: a listener with a backlog of 0 that never accepts and is kept full by connections
// of its own, so the kernel drops every further connection request and a client's connect never
// completes. kAcceptsSilently: a client's connect completes (the kernel accepts it into the
// backlog) but nothing is ever sent back, so a TLS client waits for an answer to its hello forever.
//
// Threads: none of its own; use it from one thread. Every socket closes with the peer.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <string>
#include <vector>

namespace Vandrel::TestSupport {

class SilentPeer {
public:
    enum class Mode { kNeverAccepts, kAcceptsSilently };

    explicit SilentPeer(Mode mode);
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    Mode GetMode() const { return mMode; }
    unsigned short Port() const { return mPort; }
    // `scheme` + "://127.0.0.1:" + the port + `path`.
    std::string Url(const std::string& scheme, const std::string& path) const;

    // kAcceptsSilently: takes the next connection and waits until its client has sent bytes (none
    // are read, none are sent). False when `timeout` passes first.
    bool WaitForClientBytes(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    Mode mMode;
    Poco::Net::ServerSocket mListener;
    unsigned short mPort = 0;
    std::vector<Poco::Net::StreamSocket> mHeld;  // the connections that fill the backlog, or accepted ones
};

}  // namespace Vandrel::TestSupport
