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
// a blocking call. A session configured with a proxy connects through Poco's blocking set-up.
//
// Threads: a session is used by the one thread that drives its HttpClient; only the cancel flag it
// is given may be set from other threads. The HttpClient owns the session.

#include "ResponseReader.h"

#include <Poco/Net/HTTPClientSession.h>

#include <atomic>
#include <memory>
#include <string>

namespace Vandrel::UpdateManager {

// A session seen as the source of a ResponseReader's bytes, with a connection set-up that waits in
// slices.
class SessionWire : public ByteSource {
public:
    // The flag (owned by the caller, may be null) and the limits that the next connection set-ups
    // of the session check.
    void SetConnectLimits(const std::atomic<bool>* cancel, const TransferLimits& limits)
    {
        mCancel = cancel;
        mLimits = limits;
    }

protected:
    const std::atomic<bool>* mCancel = nullptr;
    TransferLimits mLimits;
};

// A new session for `host` and `port` that the caller owns: HTTPS (with the process-wide default
// client TLS context) when `secure`, plain HTTP otherwise. The session is also a SessionWire.
std::unique_ptr<Poco::Net::HTTPClientSession> GetClientSession(bool secure, const std::string& host,
                                                               unsigned short port);

} // namespace Vandrel::UpdateManager
