#pragma once
// Client sessions of HttpClient: Poco's plain and HTTPS sessions whose connection a ResponseReader
// reads directly, and whose connection set-up can be stopped.
//
// The TCP connect and the TLS handshake run non-blocking and wait for the socket in slices of
// TransferLimits::slice: a cancel flag set from any thread ends them within one slice, and
// TransferLimits::connectTimeout bounds both together. Either ends with an exception thrown out of
// the session's sendRequest: Poco::TimeoutException for a cancel or a missed deadline,
// Poco::Net::NetException or Poco::Net::SSLException (certificate refusals included) for a failed
// connect or handshake. The server's certificate is verified as Poco's own
// HTTPS session does (chain, then host name). Name resolution (getaddrinfo) happens before and stays
// a blocking call. A session configured with a proxy would connect through Poco's blocking set-up;
// nothing in this program configures one (no session proxy, no global proxy configuration).
// Reads of a TLS connection are non-blocking like the plain ones: a record that has arrived only in
// part hands on nothing (ReadSome gives -1), and the reader waits for the rest in its slices, under
// the same speed floor and head deadline.
//
// Threads: a session is used by the one thread that drives its HttpClient; only the cancel flag it
// is given may be set, and InterruptConnection called, from other threads. The HttpClient owns the
// session.

#include "resources/ResponseReader.h"

#include <Poco/Net/HTTPClientSession.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Vandrel::UpdateManager {

// A session seen as the source of a ResponseReader's bytes, with a connection set-up that waits in
// slices, and a connection that another thread can end at once.
class SessionWire : public ByteSource {
public:
    SessionWire() = default;
    virtual ~SessionWire();
    SessionWire(const SessionWire&) = delete;
    SessionWire& operator=(const SessionWire&) = delete;

    // The flag (owned by the caller, may be null) and the limits that the next connection set-ups
    // of the session check.
    void SetConnectLimits(const std::atomic<bool>* cancel, const TransferLimits& limits)
    {
        mCancel = cancel;
        mLimits = limits;
    }

    // Any thread: shuts the current connection down (both ways), so that a receive blocked inside
    // it returns at once. A TLS read waiting for the rest of a record is such a receive: the slices
    // of the reader cannot end it, since the descriptor has already polled as readable.
    void InterruptConnection();
    // The driving thread: true (once) when InterruptConnection hit the current connection; the
    // caller then closes it before the next request.
    bool TakeInterrupted();
    // The driving thread, whenever the session closes its connection: forgets it.
    void ForgetConnection() { SetConnection(-1); }

protected:
    // The driving thread: `fd` is the new connection's descriptor (-1: none). A duplicate is kept
    // so that InterruptConnection never reaches a descriptor number that was closed and reused.
    void SetConnection(int fd);

    const std::atomic<bool>* mCancel = nullptr;
    TransferLimits mLimits;

private:
    std::mutex mConnectionMutex;
    int mConnection = -1;  // a duplicate of the connection's descriptor
    bool mInterrupted = false;
};

// A new session for `host` and `port` that the caller owns: HTTPS (with the process-wide default
// client TLS context) when `secure`, plain HTTP otherwise. The session is also a SessionWire.
std::unique_ptr<Poco::Net::HTTPClientSession> GetClientSession(bool secure, const std::string& host,
                                                               unsigned short port);

}  // namespace Vandrel::UpdateManager
