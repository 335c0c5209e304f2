#pragma once
// IPCClient: the message client of a service reached over the platform's message channel (the
// privileged helper, in this program). Messages are CreateMessage dictionaries; a reply's text is
// its "message" data.
//
// Threads: the owner calls every public operation from one thread at a time. The channel's dispatch
// thread runs the connection's event handler and the reply handler; they share with the caller only
// the connected flag (atomic) and the reply promise, and the reply text is written before the promise
// is fulfilled. The client owns its connection; destroying it closes the connection, after which no
// handler runs.

#include "IMessageClient.h"

#include <functional>
#include <memory>

namespace Vandrel::IPC {

class IPCClient : public IMessageClient {
public:
    using MessageCallback = std::function<void(const std::string&)>;

    // timeoutMs: the longest wait for a reply (0: no limit). privileged: the service runs as root.
    // connectNow: connect at once (the result is dropped; a missing service shows on the first send).
    // onMessage receives the text of messages that the service sends on its own (dispatch thread).
    IPCClient(const std::string& clientName, const std::string& serviceName, MessageCallback onMessage,
              unsigned timeoutMs, bool privileged, bool connectNow);
    IPCClient(const std::string& clientName, const std::string& serviceName, unsigned timeoutMs, bool privileged,
              bool connectNow);
    ~IPCClient() override;
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    // Without a connection (never connected) every send returns kConnectionFailed and sends nothing.
    IPCErrorCode Send(const std::string& message, bool reconnect) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message, bool reconnect) override;
    // Code 5 when nothing is awaited. With a timeout, a reply that is not there in time cancels the
    // connection and returns the result its cancelled request reports (code 2), leaving `reply` alone.
    IPCErrorCode ReceiveReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> ReconnectIfNeeded() override;
    IPCErrorCode ForceReconnect() override;

    class Implementation;

private:
    std::unique_ptr<Implementation> mImpl;
};

}  // namespace Vandrel::IPC
