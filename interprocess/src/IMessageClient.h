#pragma once
// IMessageClient: a client that sends text messages to a named service and awaits text replies.
// One client is used by one thread at a time.

#include "IPCErrorCode.h"

#include <string>
#include <utility>

namespace Vandrel::IPC {

class IMessageClient {
public:
    IMessageClient(std::string clientName, std::string serviceName);
    virtual ~IMessageClient();

    // Replaces the name sent as the source of every message.
    virtual void SetClientName(const std::string& name);
    // Sends without awaiting a reply.
    virtual IPCErrorCode Send(const std::string& message, bool reconnect) = 0;
    // Sends and arms the wait for the reply; collect it with ReceiveReply.
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message, bool reconnect) = 0;
    // Waits for the reply armed by AsyncSendWithReply and stores its text in `reply`.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;
    // Connects when not connected; the bool tells whether a new connection was made.
    virtual std::pair<IPCErrorCode, bool> ReconnectIfNeeded() = 0;
    // Connects anew, whatever the current state.
    virtual IPCErrorCode ForceReconnect() = 0;

    // AsyncSendWithReply, then (when that succeeded) ReceiveReply.
    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply, bool reconnect);

protected:
    std::string mClientName;   // sent with every message as its source
    std::string mServiceName;  // the service, without the domain prefix
};

}  // namespace Vandrel::IPC
