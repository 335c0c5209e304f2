/*
 * Holds the names every client sends with, and builds the blocking send-and-wait from the
 * asynchronous pair that derived clients implement.
 */
#include "IMessageClient.h"

namespace Vandrel::IPC {

IMessageClient::IMessageClient(std::string clientName, std::string serviceName)
    : mClientName(std::move(clientName)), mServiceName(std::move(serviceName))
{
}

IMessageClient::~IMessageClient() = default;

void IMessageClient::SetClientName(const std::string& name)
{
    mClientName = name;
}

IPCErrorCode IMessageClient::SyncSendWithReply(const std::string& message, std::string& reply, bool reconnect)
{
    const IPCErrorCode sent = AsyncSendWithReply(message, reconnect);
    // A failed send is returned as it is, and no reply is awaited.
    if (sent)
        return sent;
    return ReceiveReply(reply);
}

}  // namespace Vandrel::IPC
