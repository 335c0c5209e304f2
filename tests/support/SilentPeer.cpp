#include "SilentPeer.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <algorithm>

#include <stdexcept>

namespace Vandrel::TestSupport {

namespace {

const int kMaxFillers = 8;

Poco::Timespan Span(std::chrono::milliseconds duration)
{
    return Poco::Timespan(static_cast<long>(duration.count() / 1000),
                          static_cast<long>(duration.count() % 1000) * 1000);
}

}  // namespace

SilentPeer::SilentPeer(Mode mode)
    : mMode(mode), mListener(Poco::Net::SocketAddress("127.0.0.1", 0), mode == Mode::kNeverAccepts ? 0 : 64),
      mPort(mListener.address().port())
{
    if (mode != Mode::kNeverAccepts)
        return;
    // Connections of its own fill the backlog until one of them no longer completes: from then on
    // the kernel drops every connection request to the port. (Linux keeps one completed connection
    // for a backlog of 0.)
    for (int filler = 0; filler < kMaxFillers; ++filler) {
        Poco::Net::StreamSocket socket;
        socket.connectNB(mListener.address());
        mHeld.push_back(socket);
        if (!socket.poll(Span(std::chrono::milliseconds(500)), Poco::Net::Socket::SELECT_WRITE))
            return;
    }
    throw std::runtime_error("the backlog of the silent listener never filled up");
}

std::string SilentPeer::Url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://127.0.0.1:" + std::to_string(mPort) + path;
}

bool SilentPeer::WaitForClientBytes(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!mListener.poll(Span(timeout), Poco::Net::Socket::SELECT_READ))
        return false;
    Poco::Net::StreamSocket client = mListener.acceptConnection();
    mHeld.push_back(client);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return client.poll(Span(std::max(left, std::chrono::milliseconds(0))), Poco::Net::Socket::SELECT_READ);
}

}  // namespace Vandrel::TestSupport
