#include "resources/ClientSession.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/Session.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <type_traits>

namespace Vandrel::UpdateManager {

namespace {

using Clock = std::chrono::steady_clock;

// The waits of one connection set-up: each is a series of polls of at most one slice, with the
// cancel flag and the set-up's overall deadline checked before every poll.
class SetUpWait {
public:
    SetUpWait(const std::atomic<bool>* cancel, const TransferLimits& limits)
        : mCancel(cancel), mLimits(limits), mDeadline(Clock::now() + limits.connectTimeout)
    {
    }

    // Returns once `socket` is ready for `mode`. Throws Poco::TimeoutException when the flag is set
    // or the deadline passes first; `step` names what is waited for.
    void Until(Poco::Net::Socket& socket, int mode, const char* step) const
    {
        for (;;) {
            if (mCancel && mCancel->load())
                throw Poco::TimeoutException(std::string(step) + " cancelled");
            const Clock::time_point now = Clock::now();
            if (now >= mDeadline)
                throw Poco::TimeoutException(std::string(step) + " not finished within " +
                                             std::to_string(mLimits.connectTimeout.count()) + " ms");
            const auto wait = std::min<Clock::duration>(mDeadline - now, mLimits.slice);
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count() + 1;
            if (socket.poll(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(micros)), mode))
                return;
        }
    }

private:
    const std::atomic<bool>* mCancel;
    TransferLimits mLimits;
    Clock::time_point mDeadline;
};

// Connects `socket` to `address` without blocking: the connect is started, then waited for in
// slices. The socket is left non-blocking.
void ConnectTcp(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, const SetUpWait& wait)
{
    socket.connectNB(address);
    wait.Until(socket, Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR, "TCP connect");
    const int error = socket.impl()->socketError();
    if (error == ECONNREFUSED)
        throw Poco::Net::ConnectionRefusedException(address.toString());
    if (error != 0)
        throw Poco::Net::NetException(Poco::Error::getMessage(error), address.toString(), error);
}

// A session (plain or HTTPS) whose connection a ResponseReader reads directly: bytes are received
// into the reader's buffer, and a wait for them is one poll of at most one slice. Its connection
// set-up replaces Poco's blocking one.
template <class Session>
class WireSession : public Session, public SessionWire {
public:
    using Session::Session;

    bool WaitReadable(std::chrono::milliseconds wait) override
    {
        Poco::Net::StreamSocket& socket = this->socket();
        // Bytes already decrypted (TLS) are not seen by a poll of the descriptor.
        if (this->buffered() > 0 || socket.available() > 0)
            return true;
        return socket.poll(Poco::Timespan(static_cast<long>(wait.count()) * 1000), Poco::Net::Socket::SELECT_READ);
    }

    int ReadSome(char* buffer, int size) override
    {
        if constexpr (std::is_same_v<Session, Poco::Net::HTTPSClientSession>) {
            if (mTlsPlain && this->buffered() == 0)
                return ReadTls(buffer, size);
        }
        return Session::read(buffer, size);
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        ForgetConnection();  // the session closed its previous connection before it reconnects
        mTlsPlain.reset();
        if constexpr (std::is_same_v<Session, Poco::Net::HTTPSClientSession>) {
            if (this->getProxyHost().empty() || this->bypassProxy())
                ConnectSecure(address);
            else
                Session::connect(address);  // the tunnel through a proxy is set up by Poco, blocking
        } else {
            const SetUpWait wait(mCancel, mLimits);
            Poco::Net::StreamSocket socket;
            ConnectTcp(socket, address, wait);
            Use(socket, socket.impl()->sockfd());
        }
    }

private:
    // The TCP connect, then the TLS handshake, both non-blocking; then the server's certificate is
    // verified for the session's host name, as Poco's HTTPS session does after its handshake.
    void ConnectSecure(const Poco::Net::SocketAddress& address)
    {
        const Poco::Net::Context::Ptr context = Poco::Net::SecureStreamSocket(this->socket()).context();
        const bool cached = context->sessionCacheEnabled();
        const SetUpWait wait(mCancel, mLimits);
        Poco::Net::StreamSocket tcp;
        ConnectTcp(tcp, address, wait);
        // On a non-blocking socket, attaching prepares the handshake (host name for SNI and for the
        // certificate check, the cached TLS session) without running it.
        Poco::Net::SecureStreamSocket tls = Poco::Net::SecureStreamSocket::attach(
            tcp, this->getHost(), context, cached ? mTlsSession : Poco::Net::Session::Ptr());
        for (int step = tls.completeHandshake(); step != 1; step = tls.completeHandshake()) {
            if (step == 0)
                throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
            wait.Until(tcp,
                       step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                 : Poco::Net::Socket::SELECT_READ,
                       "TLS handshake");
        }
        tls.verifyPeerCertificate();
        if (cached)
            mTlsSession = tls.currentSession();
        // The TLS layer reads through the plain socket and waits for more bytes only when that
        // socket blocks. Requests are sent blocking; ReadTls makes each read non-blocking.
        tcp.setBlocking(true);
        Use(tls, tcp.impl()->sockfd());
        mTlsPlain = std::make_unique<Poco::Net::StreamSocket>(tcp);
    }

    // One non-blocking TLS read: the bytes of a whole record, or -1 when the record has not all
    // arrived. A blocking read would wait inside the record, where neither the wait slices nor
    // the speed floor and the head deadline could end it (each byte renews the receive timeout).
    int ReadTls(char* buffer, int size)
    {
        mTlsPlain->setBlocking(false);
        int count = 0;
        try {
            count = this->socket().receiveBytes(buffer, size);
        } catch (...) {
            mTlsPlain->setBlocking(true);
            throw;
        }
        mTlsPlain->setBlocking(true);
        if (count == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ ||
            count == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
            return -1;
        return count;
    }

    // Applies what Poco's own set-up applies to a new connection and makes it the session's.
    // `fd` is the descriptor that carries the connection (the plain socket's, under TLS).
    void Use(Poco::Net::StreamSocket& socket, int fd)
    {
        socket.setBlocking(true);
        // The sessions here get one timeout for receiving and sending (setTimeout with one value, or
        // Poco's defaults), which getTimeout() returns.
        socket.setReceiveTimeout(this->getTimeout());
        socket.setSendTimeout(this->getTimeout());
        socket.setNoDelay(true);
        this->attachSocket(socket);
        SetConnection(fd);
        // Bytes that an earlier connection left in the session's buffer are not this one's.
        while (this->buffered() > 0)
            this->get();
    }

    Poco::Net::Session::Ptr mTlsSession;  // reused by the next handshake when the context caches sessions
    // The plain socket under the current TLS connection (whose blocking mode the TLS layer follows);
    // null for plain HTTP and for a connection that Poco set up through a proxy.
    std::unique_ptr<Poco::Net::StreamSocket> mTlsPlain;
};

}  // namespace

SessionWire::~SessionWire()
{
    SetConnection(-1);
}

void SessionWire::SetConnection(int fd)
{
    const int duplicate = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    if (mConnection >= 0)
        close(mConnection);
    mConnection = duplicate;
    mInterrupted = false;
}

void SessionWire::InterruptConnection()
{
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    if (mConnection >= 0 && shutdown(mConnection, SHUT_RDWR) == 0)
        mInterrupted = true;
}

bool SessionWire::TakeInterrupted()
{
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    const bool interrupted = mInterrupted;
    mInterrupted = false;
    return interrupted;
}

std::unique_ptr<Poco::Net::HTTPClientSession> GetClientSession(bool secure, const std::string& host,
                                                               unsigned short port)
{
    if (secure)
        return std::make_unique<WireSession<Poco::Net::HTTPSClientSession>>(host, port);
    return std::make_unique<WireSession<Poco::Net::HTTPClientSession>>(host, port);
}

}  // namespace Vandrel::UpdateManager
