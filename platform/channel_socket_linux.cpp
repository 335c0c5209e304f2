/*
 * Wraps the Unix-domain socket calls the Linux channel needs: filling an address, connecting,
 * listening by path or inside an open folder, reading the peer's credentials, and moving frames
 * over a socket. Failures return -1 or false with errno kept across the cleanup close, so callers
 * can still tell why. ReadFrame drives a FrameAssembler, reading no more than it has room for,
 * optionally bounded by a deadline.
 */
#include "channel_socket_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Vandrel::Platform {

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so on Linux's 108-byte field a path may have
    // at most 107 characters; an empty path is refused with the same errno.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Copies the terminating zero too; the memset already zeroed the rest of the field.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int ConnectLocalSocket(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        return -1;
    // Non-blocking, so connect does not wait: a full listen queue fails at once with EAGAIN, which
    // the connection's retry loop depends on.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, so the connect failure's errno is saved and put back for the
        // caller.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int ListenLocalSocket(const std::string& path, int backlog)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        return -1;
    struct stat existing;
    // lstat does not follow a symlink, so a link at the path is judged as itself, not as its
    // target.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            errno = EEXIST;  // never remove something that is not a socket
            return -1;
        }
        // A leftover socket file would make bind fail with EADDRINUSE.
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int ListenLocalSocketAt(int folderFd, const std::string& name, int backlog)
{
    // Only a single path component is taken, so the name cannot reach outside the folder.
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    struct stat existing;
    if (fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            errno = EEXIST;  // never remove something that is not a socket
            return -1;
        }
        unlinkat(folderFd, name.c_str(), 0);
    }
    // The folder is reached through its open descriptor, never through its path again.
    sockaddr_un address;
    // Folder descriptor 5 and name "helper.sock" give "/proc/self/fd/5/helper.sock", which must
    // still fit in sun_path.
    if (!FillAddress("/proc/self/fd/" + std::to_string(folderFd) + "/" + name, address))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // The mode is widened after bind creates the socket file and before listen, so nobody can
    // connect while it still has its umask-derived mode.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        fchmodat(folderFd, name.c_str(), 0666, 0) != 0 || listen(fd, backlog) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool GetPeerCredentials(int fd, PeerCredentials& peer)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    // All the groups, however many: a peer known without some of its groups would pass checks that one
    // of them denies. When the list grows between the calls, the kernel says again how much room it needs.
    std::vector<gid_t> groups(256);
    for (;;) {
        socklen_t groupsLength = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLength) == 0) {
            // On success the length is what was written: three 4-byte groups give 12, so the
            // vector shrinks to 3.
            groups.resize(groupsLength / sizeof(gid_t));
            break;
        }
        // Retries only when the kernel reports ERANGE and asks for more than was offered, so the
        // loop cannot spin without growing.
        if (errno != ERANGE || groupsLength <= groups.size() * sizeof(gid_t))
            return false;
        groups.resize(groupsLength / sizeof(gid_t));
    }
    peer.groups = std::move(groups);
    return true;
}

bool WriteAllBytes(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t count = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        // A zero count also counts as failure, so the loop cannot spin without progress.
        if (count <= 0)
            return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

ReadStatus ReadFrame(int fd, FrameAssembler& assembler, Frame& frame, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // A negative timeout is clamped only to form a deadline that is never used, since the poll
    // step is then skipped.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    char chunk[16384];
    for (;;) {
        // Frames already buffered are handed out before any read, so one recv carrying two frames
        // serves two calls.
        switch (assembler.Next(frame)) {
        case FrameAssembler::Status::kFrame:
            return ReadStatus::kFrame;
        case FrameAssembler::Status::kOversized:
            return ReadStatus::kOversized;
        case FrameAssembler::Status::kMalformed:
            return ReadStatus::kMalformed;
        case FrameAssembler::Status::kNeedMore:
            break;
        }
        const std::size_t wanted = std::min(sizeof chunk, assembler.Room());
        // Reported here rather than calling recv with zero length, whose 0 result would look like
        // a closed peer.
        if (wanted == 0)
            return ReadStatus::kOversized;
        if (timeoutMs >= 0) {
            // The time left is recomputed each pass, so partial data does not restart the clock:
            // with 1000 ms and a chunk after 600 ms, the next poll waits at most about 400 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd readable{fd, POLLIN, 0};
            // Once the deadline has passed, poll is skipped and the call times out even if data is
            // waiting.
            const int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return ReadStatus::kTimedOut;
        }
        const ssize_t count = recv(fd, chunk, wanted, 0);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed in order; any other error also ends the read as kClosed.
        if (count <= 0)
            return ReadStatus::kClosed;
        assembler.Feed(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace Vandrel::Platform
