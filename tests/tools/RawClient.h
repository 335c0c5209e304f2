#pragma once
// RawClient: a connection to the helper's socket whose frames are written and read by hand, so a test
// can send anything. Reads give up after 20 s, so a fault fails the test instead of hanging it.

#include "FakeService.h"
#include "channel_socket_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Vandrel::TestSupport {

class RawClient {
public:
    explicit RawClient(const std::string& socketPath)
    {
        const int fd = Platform::ConnectLocalSocket(socketPath);
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval bound{20, 0};  // a fault fails the test instead of hanging it
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        mFd = fd;
    }
    ~RawClient()
    {
        if (mFd >= 0)
            close(mFd);
    }

    bool Write(const std::string& bytes) { return Platform::WriteAllBytes(mFd, bytes); }
    Platform::ReadStatus Read(Platform::Frame& frame) { return Platform::ReadFrame(mFd, mAssembler, frame); }

    // Sends a request and returns the reply's "message", or "<closed>".
    std::string Ask(const std::string& text)
    {
        Write(Platform::FrameCodec::Encode(MessageFrame(Platform::FrameKind::kRequest, text, ++mSerial)));
        Platform::Frame reply;
        if (Read(reply) != Platform::ReadStatus::kFrame)
            return "<closed>";
        const std::string* message = reply.message.GetData("message");
        return reply.kind == Platform::FrameKind::kReply && reply.serial == mSerial && message ? *message
                                                                                               : "<bad reply>";
    }

private:
    int mFd = -1;
    std::uint64_t mSerial = 0;
    Platform::FrameAssembler mAssembler;
};

}  // namespace Vandrel::TestSupport
