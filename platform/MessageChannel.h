#pragma once
// MessageChannel: a connection to a named local service that exchanges ChannelMessage dictionaries.
//
// A connection is created for a service name, given its event handler, then resumed; nothing touches
// the service until the first send, so whether the service exists shows only then. Every handler
// (event handler and reply handlers) runs on the connection's own dispatch thread, one at a time,
// never while the caller of Send/Cancel holds anything of the connection.
//
// Events (ChannelEvent):
//   - a message the service sent on its own (error kNone);
//   - kConnectionInvalid: the service does not exist, refused us, or the connection was cancelled.
//     Final: later sends fail at once with this error. The event handler hears it before any reply
//     handler is failed with it, and hears nothing after it.
//   - kConnectionInterrupted: the service went away or broke the protocol; requests in flight fail
//     with this error, and the next send connects again.
//   - kTerminationImminent: the service announced that it is stopping.
// A request's reply handler is called exactly once: with the reply, or with the error that ended it.
// A service whose queue of waiting connections is full is tried again for a few seconds (until the
// connection is cancelled) before the connection counts as invalid; its requests then fail with
// ChannelEvent::serviceBusy set.
//
// Privileged services are served by the system's administrator; a connection to one checks who serves
// it before anything is sent.
//
// Ownership: the caller owns the connection. Destroying it cancels it (if not yet done), delivers the
// final events and joins the dispatch thread, so no handler runs after the destructor returns; the
// handlers' captures must stay valid until then.

#include "ChannelMessage.h"

#include <functional>
#include <memory>
#include <string>

namespace Vandrel::Platform {

enum class ChannelError { kNone, kConnectionInvalid, kConnectionInterrupted, kTerminationImminent };

struct ChannelEvent {
    ChannelError error = ChannelError::kNone;
    ChannelMessage message;  // the message when error is kNone
    // For a request that failed: true when it had been handed to the service's socket, so the
    // service may have received it and acted on it; false when it never left this process.
    bool requestSent = false;
    // For a request that failed before it was sent: true when the service is there but its queue of
    // waiting connections stayed full until the connection was cancelled or gave up: a busy service,
    // not a missing one.
    bool serviceBusy = false;
};

class MessageChannel {
public:
    using Handler = std::function<void(const ChannelEvent&)>;

    // A connection to `serviceName` (letters, digits, '.', '-' and '_'; anything else makes the
    // connection invalid on first use). Privileged services are looked up in the privileged folder.
    static std::unique_ptr<MessageChannel> Create(const std::string& serviceName, bool privileged);
    virtual ~MessageChannel() = default;

    // Set before Resume().
    virtual void SetEventHandler(Handler handler) = 0;
    // Starts the dispatch thread. Messages sent before are held until then.
    virtual void Resume() = 0;
    // Queues a message that wants no reply.
    virtual void Send(const ChannelMessage& message) = 0;
    // Queues a request; `onReply` gets its reply or the error that ended it.
    virtual void SendWithReply(const ChannelMessage& message, Handler onReply) = 0;
    // Closes the connection; the handlers then hear kConnectionInvalid.
    virtual void Cancel() = 0;

protected:
    MessageChannel() = default;
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;
};

}  // namespace Vandrel::Platform
