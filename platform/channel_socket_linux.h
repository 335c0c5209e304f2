#pragma once
// ChannelSocket: the Unix-domain-socket primitives under the Linux message channel, shared by the
// connection, the privileged helper that serves it, and tests that play a service. Plain functions;
// every descriptor returned is close-on-exec and owned by the caller.

#include "channel_message_linux.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vandrel::Platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // every supplementary group
};

// A non-blocking stream socket connected to `path`, or -1 (errno set).
int ConnectLocalSocket(const std::string& path);
// A listening socket bound to `path`; an existing socket file there is replaced. -1 on failure.
int ListenLocalSocket(const std::string& path, int backlog = 16);
// A listening socket bound to `name` inside the open folder `folderFd` (no path is resolved again),
// readable and writable by everyone (peers are checked by their credentials) before it listens; an
// existing socket of that name is replaced, anything else there is left alone. -1 on failure.
int ListenLocalSocketAt(int folderFd, const std::string& name, int backlog);
// Who is at the other end of a connected socket (SO_PEERCRED and SO_PEERGROUPS); false when either
// cannot be read, so a caller never decides on part of the peer's groups.
bool GetPeerCredentials(int fd, PeerCredentials& peer);

// Writes all of `bytes` to a blocking socket, without SIGPIPE; false when the peer is gone.
bool WriteAllBytes(int fd, const std::string& bytes);

enum class ReadStatus { kFrame, kClosed, kOversized, kMalformed, kTimedOut };
// Blocks until `assembler` yields a frame from `fd`, the peer closes, or the stream breaks the
// protocol. Reads at most what the assembler has room for. With `timeoutMs` >= 0, a frame that is
// not complete that long after the call (nothing sent, or only part of it) gives kTimedOut.
ReadStatus ReadFrame(int fd, FrameAssembler& assembler, Frame& frame, int timeoutMs = -1);

}  // namespace Vandrel::Platform
