/*
 * Talks to a service over MessageChannel and turns its reply callbacks into a blocking
 * send-and-wait for one caller thread. IPCClient forwards each operation to Implementation and
 * refuses new sends while a reply is still awaited. AsyncSendWithReply arms a fresh promise; the
 * reply handler fills mReply and fulfils it on the dispatch thread; ReceiveReply collects it,
 * optionally under a deadline. Reconnect first closes the old connection, draining its pending
 * reply and joining its dispatch thread.
 */
#include "IPCClient.h"

#include "IPCCommon.h"
#include "MessageChannel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Vandrel::IPC {

using Platform::ChannelError;
using Platform::ChannelEvent;
using Platform::MessageChannel;

namespace {

// Details of the kConnectionFailed results; kNotConnected only arises before the first Reconnect
// has created a connection.
const char* const kNotConnected = "not connected";
const char* const kConnectionInvalid = "connection invalid";
const char* const kConnectionInterrupted = "connection interrupted";

}  // namespace

// The connection and the reply wait of one client. The handlers run on the connection's dispatch
// thread; everything else on the client's thread.
class IPCClient::Implementation {
public:
    Implementation(MessageCallback onMessage, unsigned timeoutMs, bool privileged)
        : mTimeoutMs(timeoutMs), mPrivileged(privileged), mOnMessage(std::move(onMessage))
    {
    }
    ~Implementation() { CloseConnection(); }

    bool IsConnected() const { return mConnected; }
    // A valid future means a request was armed and ReceiveReply has not yet consumed it with
    // get(), which invalidates it.
    bool AwaitingReply() const { return mPendingReply.valid(); }

    IPCErrorCode Reconnect(const std::string& serviceName)
    {
        CloseConnection();
        mReplyPromise = std::promise<IPCErrorCode>();
        mPendingReply = std::future<IPCErrorCode>();
        // Marked connected before the channel exists; the result is always ok because the channel
        // reaches the service only on the first send.
        mConnected = true;
        mConnection = MessageChannel::Create(kMacDomainName + serviceName, mPrivileged);
        MessageChannel* connection = mConnection.get();
        // The handler holds raw pointers to this object and to the connection; both outlive it
        // because resetting mConnection joins the dispatch thread.
        connection->SetEventHandler(
            [this, connection](const ChannelEvent& event) { XPCEventHandler(*connection, event); });
        connection->Resume();
        return IPCErrorCode::ok;
    }

    void CloseConnection()
    {
        using namespace std::chrono_literals;
        // Only a live connection or one with a request in flight is cancelled; an invalid
        // connection with nothing pending has nothing left to stop.
        if (mConnection && (mConnected || mPendingReply.valid())) {
            mConnection->Cancel();
            std::this_thread::sleep_for(1ms);
        }
        // The channel calls each reply handler exactly once, so after the cancel this get()
        // returns rather than blocking forever, and it leaves the future invalid.
        if (mPendingReply.valid())
            mPendingReply.get();  // the cancelled request always reports; its result is dropped
        // Waits at most 10 × 10 ms = 100 ms for the event handler to report kConnectionInvalid and
        // clear the flag, then closes regardless.
        for (int i = 0; i < 10 && mConnected; ++i)
            std::this_thread::sleep_for(10ms);
        mConnection.reset();  // joins the dispatch thread: no handler runs after this
        mConnected = false;
    }

    IPCErrorCode Send(const std::string& source, const std::string& message)
    {
        if (!mConnection)
            return IPCErrorCode(kConnectionFailed, kNotConnected);
        mConnection->Send(CreateMessage(source, message));
        return IPCErrorCode::ok;
    }

    IPCErrorCode AsyncSendWithReply(const std::string& source, const std::string& message)
    {
        if (!mConnection)
            return IPCErrorCode(kConnectionFailed, kNotConnected);
        // A fresh promise per request, and mReply cleared, so a reply without message data yields
        // empty text rather than the previous reply's.
        mReplyPromise = std::promise<IPCErrorCode>();
        mPendingReply = mReplyPromise.get_future();
        mReply.clear();
        mConnection->SendWithReply(CreateMessage(source, message),
                                   [this](const ChannelEvent& reply) { HandleReply(reply); });
        return IPCErrorCode::ok;
    }

    IPCErrorCode ReceiveReply(std::string& reply)
    {
        if (!mPendingReply.valid())
            return IPCErrorCode(kNoMessageSent);
        // With timeoutMs = 5000 the deadline is now + 5 s; with 0 the get() below blocks until the
        // handler reports.
        if (mTimeoutMs != 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
            if (mPendingReply.wait_until(deadline) != std::future_status::ready) {
                // Cancelling makes the channel fail the request, so get() returns once the handler
                // runs; the result is the channel's error, never kReplyTimeout.
                mConnection->Cancel();
                const IPCErrorCode late = mPendingReply.get();
                // A reply that slipped in before the cancel is still a reply: hand it over with its success.
                if (!late)
                    reply = mReply;
                return late;
            }
        }
        const IPCErrorCode result = mPendingReply.get();
        reply = mReply;
        return result;
    }

private:
    void XPCEventHandler(MessageChannel& connection, const ChannelEvent& event)
    {
        switch (event.error) {
        case ChannelError::kConnectionInterrupted:
            return;
        case ChannelError::kTerminationImminent:
            // Cancelling leads the channel to deliver kConnectionInvalid, which clears mConnected
            // in the case below.
            connection.Cancel();
            return;
        case ChannelError::kConnectionInvalid:
            // Clearing the flag makes the next ReconnectIfNeeded build a new connection.
            mConnected = false;
            return;
        case ChannelError::kNone:
            if (const std::string* text = event.message.GetData(kPropertyMessage); text && mOnMessage)
                mOnMessage(*text);
            return;
        }
    }

    void HandleReply(const ChannelEvent& reply)
    {
        // kUnknownError remains for kTerminationImminent, the one channel error not mapped below.
        IPCErrorCode result(kUnknownError);
        if (reply.error == ChannelError::kNone) {
            if (const std::string* text = reply.message.GetData(kPropertyMessage))
                mReply = *text;
            result = IPCErrorCode::ok;
        } else if (reply.error == ChannelError::kConnectionInvalid) {
            // For example, an invalid connection with requestSent false and serviceBusy true gives
            // code 2 with kServiceBusy; requestSent takes precedence over serviceBusy.
            result = IPCErrorCode(kConnectionFailed, reply.requestSent   ? kDeliveryUncertain
                                                     : reply.serviceBusy ? kServiceBusy
                                                                         : kConnectionInvalid);
        } else if (reply.error == ChannelError::kConnectionInterrupted) {
            result = IPCErrorCode(kConnectionFailed, reply.requestSent ? kDeliveryUncertain : kConnectionInterrupted);
        }
        try {
            // A set_value that throws future_error is swallowed so the dispatch thread carries on.
            mReplyPromise.set_value(result);
        } catch (const std::future_error&) {
            // Nobody waits for this promise any more (it was replaced); the result has no taker.
        }
    }

    std::unique_ptr<MessageChannel> mConnection;
    std::atomic<bool> mConnected{false};
    std::future<IPCErrorCode> mPendingReply;
    std::promise<IPCErrorCode> mReplyPromise;
    std::string mReply;
    unsigned mTimeoutMs;
    bool mPrivileged;
    MessageCallback mOnMessage;
};

IPCClient::IPCClient(const std::string& clientName, const std::string& serviceName, MessageCallback onMessage,
                     unsigned timeoutMs, bool privileged, bool connectNow)
    : IMessageClient(clientName, serviceName),
      mImpl(std::make_unique<Implementation>(std::move(onMessage), timeoutMs, privileged))
{
    // Resolves to IPCClient's own override, since the call runs in IPCClient's constructor; its
    // result is dropped.
    if (connectNow)
        ReconnectIfNeeded();
}

IPCClient::IPCClient(const std::string& clientName, const std::string& serviceName, unsigned timeoutMs, bool privileged,
                     bool connectNow)
    : IPCClient(clientName, serviceName, MessageCallback(), timeoutMs, privileged, connectNow)
{
}

IPCClient::~IPCClient() = default;  // the implementation closes the connection

IPCErrorCode IPCClient::Send(const std::string& message, bool reconnect)
{
    // Any send is refused with code 4 until ReceiveReply has collected the armed reply.
    if (mImpl->AwaitingReply())
        return IPCErrorCode(kOperationInProgress);
    if (reconnect)
        ReconnectIfNeeded();
    return mImpl->Send(mClientName, message);
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message, bool reconnect)
{
    if (mImpl->AwaitingReply())
        return IPCErrorCode(kOperationInProgress);
    if (reconnect)
        ReconnectIfNeeded();
    return mImpl->AsyncSendWithReply(mClientName, message);
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    return mImpl->ReceiveReply(reply);
}

std::pair<IPCErrorCode, bool> IPCClient::ReconnectIfNeeded()
{
    if (mImpl->IsConnected())
        return {IPCErrorCode::ok, false};
    return {mImpl->Reconnect(mServiceName), true};
}

IPCErrorCode IPCClient::ForceReconnect()
{
    return mImpl->Reconnect(mServiceName);
}

}  // namespace Vandrel::IPC
